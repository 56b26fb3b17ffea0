// Asks whether to send the shared chat history back to a contact; either answer closes the
// dialog at once without waiting for the backend.
import { api } from "../../api/commands";
import { useT } from "../../app/LocaleProvider";
import type { RestoreConsentRequest } from "../../app/types";

export function RestoreConsentDialog({ request, onClose }: { request: RestoreConsentRequest; onClose: () => void }) {
  const t = useT();
  const answer = (allow: boolean) => {
    api.respondChatRestoreConsent(request.request_id, allow).catch(() => {});
    onClose();
  };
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
        <div className="modal-actions">
          <button type="button" onClick={() => answer(false)}>
            {t("restoreConsent.deny")}
          </button>
          <button type="button" className="primary" onClick={() => answer(true)}>
            {t("restoreConsent.allow")}
          </button>
        </div>
      </section>
    </div>
  );
}
