// Asks whether to send the shared chat history back to a contact. The dialog closes once the
// backend took the answer; an answer it refused is said in the dialog, which then only closes.
import { useState } from "react";
import { api } from "../../api/commands";
import { logFailure } from "../../app/failures";
import { useT } from "../../app/LocaleProvider";
import type { RestoreConsentRequest } from "../../app/types";
import { useEscapeToClose } from "../../components/escapeToClose";

export function RestoreConsentDialog({ request, onClose }: { request: RestoreConsentRequest; onClose: () => void }) {
  const t = useT();
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const answer = async (allow: boolean) => {
    setBusy(true);
    try {
      await api.respondChatRestoreConsent(request.request_id, allow);
    } catch (e) {
      logFailure("respond_chat_restore_consent", e);
      setFailed(true);
      setBusy(false);
      return;
    }
    onClose();
  };
  // Escape answers no, as the cancel button does; a failed answer's dialog just closes.
  useEscapeToClose(() => (failed ? onClose() : void answer(false)), !busy);
  const name = request.contact_name?.trim() ? request.contact_name : t("restoreConsent.unknownContact");
  return (
    <div className="modal-backdrop">
      <section className="modal" role="alertdialog" aria-labelledby="restore-consent-title">
        <h2 id="restore-consent-title">{t("restoreConsent.title")}</h2>
        <p>
          {t("restoreConsent.body", {
            name,
            events: request.events ?? 0,
            size: Math.round((request.bytes ?? 0) / 1024),
          })}
        </p>
        <p className="hint">{t("restoreConsent.hint")}</p>
        {failed && (
          <p className="error" role="alert">
            {t("common.actionFailed")}
          </p>
        )}
        <div className="modal-actions">
          {failed ? (
            <button type="button" onClick={onClose}>
              {t("common.close")}
            </button>
          ) : (
            <>
              <button type="button" disabled={busy} onClick={() => void answer(false)}>
                {t("restoreConsent.deny")}
              </button>
              <button type="button" className="primary" disabled={busy} onClick={() => void answer(true)}>
                {t("restoreConsent.allow")}
              </button>
            </>
          )}
        </div>
      </section>
    </div>
  );
}
