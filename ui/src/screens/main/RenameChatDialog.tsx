// Renaming a direct chat renames its contact: the field starts with the contact's name,
// selected; Enter or Save stores the trimmed name.
import { useEffect, useRef, useState } from "react";
import { pageErrorText } from "../../api/errors";
import { useT } from "../../app/LocaleProvider";
import { useEscapeToClose } from "../../components/escapeToClose";

export function RenameChatDialog(props: { initial: string; onCancel: () => void; onSave: (name: string) => Promise<void> }) {
  const t = useT();
  const [value, setValue] = useState(props.initial);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");
  const field = useRef<HTMLInputElement | null>(null);
  // Enter pressed twice in one task: both see the state before either one's render.
  const busy = useRef(false);
  useEscapeToClose(props.onCancel);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const save = async () => {
    const name = value.trim();
    if (!name || busy.current) {
      return;
    }
    busy.current = true;
    setRunning(true);
    setError("");
    try {
      await props.onSave(name);
    } catch (e) {
      setError(pageErrorText(e, t("chatMenu.renameFailed")));
    }
    // Usable again after a failure, or after a save that had nothing to rename (a dialog that
    // closed ignores this).
    busy.current = false;
    setRunning(false);
  };
  return (
    <div className="modal-backdrop" onClick={props.onCancel}>
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby="rename-chat-title" onClick={(e) => e.stopPropagation()}>
        <h3 id="rename-chat-title">{t("chatMenu.renameTitle")}</h3>
        <label className="add-contact-label">
          {t("chatMenu.renameLabel")}
          <input
            ref={field}
            value={value}
            maxLength={120}
            onChange={(e) => setValue(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                void save();
              }
            }}
          />
        </label>
        {error && <p className="error">{error}</p>}
        <div className="modal-actions">
          <button type="button" onClick={props.onCancel}>
            {t("common.cancel")}
          </button>
          <button type="button" className="primary" disabled={!value.trim() || running} onClick={() => void save()}>
            {t("common.save")}
          </button>
        </div>
      </div>
    </div>
  );
}
