// The edit and delete dialogs of the message menu, and the clear dialog of the header menu. A failing save or deletion keeps the
// dialog open (the pane shows the toast).
import { useEffect, useRef, useState } from "react";
import { useT } from "../../app/LocaleProvider";

export function EditDialog(props: { initial: string; onCancel: () => void; onSave: (text: string) => Promise<void> }) {
  const t = useT();
  const [text, setText] = useState(props.initial);
  const [saving, setSaving] = useState(false);
  const area = useRef<HTMLTextAreaElement | null>(null);
  useEffect(() => area.current?.focus(), []);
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
            } else if (e.key === "Escape") {
              props.onCancel();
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

export function DeleteDialog(props: { onCancel: () => void; onConfirm: () => Promise<void> }) {
  const t = useT();
  const [running, setRunning] = useState(false);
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
    <div className="upload-placeholder-backdrop" onClick={() => !running && props.onCancel()}>
      <div className="upload-placeholder" role="dialog" aria-labelledby="message-delete-title" onClick={(e) => e.stopPropagation()}>
        <h3 id="message-delete-title">{t("messageMenu.deleteTitle")}</h3>
        <p>{t("messageMenu.deleteConfirm")}</p>
        <div className="modal-actions">
          <button type="button" disabled={running} onClick={props.onCancel}>
            {t("common.cancel")}
          </button>
          <button type="button" className="primary danger" disabled={running} onClick={() => void confirm()}>
            {t(running ? "messageMenu.deleting" : "messageMenu.deleteConfirmBtn")}
          </button>
        </div>
      </div>
    </div>
  );
}

// Clearing removes the chat's messages from this device only; the contact gets no deletion.
export function ClearChatDialog(props: { onCancel: () => void; onConfirm: () => Promise<void> }) {
  const t = useT();
  const [running, setRunning] = useState(false);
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
    <div className="modal-backdrop" onClick={() => !running && props.onCancel()}>
      <div className="modal chat-clear-dialog" role="dialog" aria-labelledby="chat-clear-title" onClick={(e) => e.stopPropagation()}>
        <h3 id="chat-clear-title">{t("chatHeaderMenu.clearTitle")}</h3>
        <p>{t("chatHeaderMenu.clearConfirm")}</p>
        <div className="modal-actions">
          <button type="button" disabled={running} onClick={props.onCancel}>
            {t("common.cancel")}
          </button>
          <button type="button" className="primary danger" disabled={running} onClick={() => void confirm()}>
            {t(running ? "chatHeaderMenu.clearing" : "chatHeaderMenu.clearConfirmButton")}
          </button>
        </div>
      </div>
    </div>
  );
}
