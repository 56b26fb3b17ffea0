// The edit, delete and delete-file dialogs of the message menu, and the clear dialog of the header menu. A failing save or deletion keeps the
// dialog open (the pane shows the toast).
import { useEffect, useRef, useState } from "react";
import { useT } from "../../app/LocaleProvider";
import { useEscapeToClose } from "../../components/escapeToClose";

export function EditDialog(props: { initial: string; onCancel: () => void; onSave: (text: string) => Promise<void> }) {
  const t = useT();
  const [text, setText] = useState(props.initial);
  const [saving, setSaving] = useState(false);
  const area = useRef<HTMLTextAreaElement | null>(null);
  useEffect(() => area.current?.focus(), []);
  useEscapeToClose(props.onCancel);
  const save = async () => {
    if (saving || !text.trim()) {
      return;
    }
    setSaving(true);
    try {
      await props.onSave(text.trim());
    } catch {
      // Left open for another try.
    }
    setSaving(false);
  };
  return (
    <div className="upload-placeholder-backdrop" onClick={() => !saving && props.onCancel()}>
      <div className="upload-placeholder" role="dialog" aria-labelledby="message-edit-title" onClick={(e) => e.stopPropagation()}>
        <button type="button" className="modal-close" aria-label={t("common.close")} onClick={props.onCancel}>
          ×
        </button>
        <h3 id="message-edit-title">{t("messageMenu.editTitle")}</h3>
        <textarea
          ref={area}
          className="message-edit-textarea"
          rows={4}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
              e.preventDefault();
              void save();
            }
          }}
        />
        <div className="modal-actions">
          <button type="button" disabled={saving} onClick={props.onCancel}>
            {t("common.cancel")}
          </button>
          <button type="button" className="primary" disabled={saving || !text.trim()} onClick={() => void save()}>
            {t(saving ? "messageMenu.editSaving" : "messageMenu.editSave")}
          </button>
        </div>
      </div>
    </div>
  );
}

// The delete and clear dialogs differ only in their texts and frame: both run one confirmation, block the buttons and the backdrop
// while it runs, and stay open when it fails.
function ConfirmDialog(props: {
  backdropClass: string;
  dialogClass: string;
  titleId: string;
  title: string;
  body: string;
  confirmLabel: string;
  runningLabel: string;
  onCancel: () => void;
  onConfirm: () => Promise<void>;
}) {
  const t = useT();
  const [running, setRunning] = useState(false);
  useEscapeToClose(props.onCancel, !running);
  const confirm = async () => {
    setRunning(true);
    try {
      await props.onConfirm();
    } catch {
      // Left open for another try.
    }
    setRunning(false);
  };
  return (
    <div className={props.backdropClass} onClick={() => !running && props.onCancel()}>
      <div className={props.dialogClass} role="dialog" aria-labelledby={props.titleId} onClick={(e) => e.stopPropagation()}>
        <h3 id={props.titleId}>{props.title}</h3>
        <p>{props.body}</p>
        <div className="modal-actions">
          <button type="button" disabled={running} onClick={props.onCancel}>
            {t("common.cancel")}
          </button>
          <button type="button" className="primary danger" disabled={running} onClick={() => void confirm()}>
            {running ? props.runningLabel : props.confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

export function DeleteDialog(props: { onCancel: () => void; onConfirm: () => Promise<void> }) {
  const t = useT();
  return (
    <ConfirmDialog
      backdropClass="upload-placeholder-backdrop"
      dialogClass="upload-placeholder"
      titleId="message-delete-title"
      title={t("messageMenu.deleteTitle")}
      body={t("messageMenu.deleteConfirm")}
      confirmLabel={t("messageMenu.deleteConfirmBtn")}
      runningLabel={t("messageMenu.deleting")}
      onCancel={props.onCancel}
      onConfirm={props.onConfirm}
    />
  );
}

// Deleting the local copy of a file; the other side keeps theirs.
export function DeleteFileDialog(props: { onCancel: () => void; onConfirm: () => Promise<void> }) {
  const t = useT();
  return (
    <ConfirmDialog
      backdropClass="upload-placeholder-backdrop"
      dialogClass="upload-placeholder"
      titleId="attachment-delete-title"
      title={t("attachments.deleteTitle")}
      body={t("attachments.deleteConfirm")}
      confirmLabel={t("attachments.deleteConfirmBtn")}
      runningLabel={t("attachments.deleting")}
      onCancel={props.onCancel}
      onConfirm={props.onConfirm}
    />
  );
}

// Clearing removes the chat's messages from this device only; the contact gets no deletion.
export function ClearChatDialog(props: { onCancel: () => void; onConfirm: () => Promise<void> }) {
  const t = useT();
  return (
    <ConfirmDialog
      backdropClass="modal-backdrop"
      dialogClass="modal chat-clear-dialog"
      titleId="chat-clear-title"
      title={t("chatHeaderMenu.clearTitle")}
      body={t("chatHeaderMenu.clearConfirm")}
      confirmLabel={t("chatHeaderMenu.clearConfirmButton")}
      runningLabel={t("chatHeaderMenu.clearing")}
      onCancel={props.onCancel}
      onConfirm={props.onConfirm}
    />
  );
}
