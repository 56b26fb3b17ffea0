// Deleting a chat asks first. The confirm button is disabled while the command runs, so a double
// click sends one delete; a failure keeps the dialog open with its reason and makes it usable again.
// Escape cancels; Cancel has the focus when the dialog opens, so Enter never deletes by accident.
import { useEffect, useRef, useState } from "react";
import { useEscapeToClose } from "../../components/escapeToClose";
import { useT } from "../../app/LocaleProvider";
import { pageErrorText } from "../../api/errors";

export function DeleteChatDialog(props: { selfChat: boolean; onCancel: () => void; onConfirm: () => Promise<void> }) {
  const t = useT();
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");
  // Two clicks in one task both see the state before either one's render: the ref stops the second.
  const busy = useRef(false);
  const cancel = useRef<HTMLButtonElement>(null);
  useEscapeToClose(props.onCancel, !running);
  useEffect(() => cancel.current?.focus(), []);
  const confirm = async () => {
    if (busy.current) {
      return;
    }
    busy.current = true;
    setRunning(true);
    setError("");
    try {
      await props.onConfirm();
    } catch (e) {
      setError(pageErrorText(e, t("chatMenu.deleteFailed")));
      setRunning(false);
    }
    busy.current = false;
  };
  return (
    <div className="modal-backdrop" onClick={props.onCancel}>
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby="delete-chat-title" onClick={(e) => e.stopPropagation()}>
        <h3 id="delete-chat-title">{t("chatMenu.deleteTitle")}</h3>
        <p>{t(props.selfChat ? "chatMenu.deleteConfirmSelf" : "chatMenu.deleteConfirmDirect")}</p>
        {error && <p className="error">{error}</p>}
        <div className="modal-actions">
          <button type="button" ref={cancel} onClick={props.onCancel}>
            {t("common.cancel")}
          </button>
          <button type="button" className="btn-destructive" disabled={running} onClick={() => void confirm()}>
            {t("chatMenu.delete")}
          </button>
        </div>
      </div>
    </div>
  );
}
