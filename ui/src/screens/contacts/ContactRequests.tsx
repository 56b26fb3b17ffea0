// Incoming contact requests with accept, reject and block. A failed command shows nothing and
// skips the refresh.
import { api } from "../../api/commands";
import { useT } from "../../app/LocaleProvider";
import { ShieldIcon } from "../../components/icons";
import { type ContactData, shortFingerprint } from "../main/display";

export function ContactRequests(props: { pending: ContactData[]; onRefresh: () => Promise<void> }) {
  const t = useT();
  if (props.pending.length === 0) {
    return null;
  }
  const run = async (call: () => Promise<unknown>) => {
    try {
      await call();
    } catch {
      return;
    }
    await props.onRefresh().catch(() => {});
  };
  return (
    <section className="contact-requests" data-testid="contact-requests">
      <h3>
        <ShieldIcon /> {t("contactRequests.title")}
      </h3>
      {props.pending.map((c) => (
        <div className="request-card" key={c.local_id} data-contact-id={c.local_id}>
          <div className="request-card-text">
            <strong className="request-name">{c.display_name}</strong>
            <span className="hint">{t("contactRequests.incoming")}</span>
            <code className="request-id">{shortFingerprint(c.fingerprint, 16, 10)}</code>
          </div>
          <div className="request-actions">
            <button type="button" className="primary" onClick={() => void run(() => api.acceptContactRequest(c.local_id))}>
              {t("contactRequests.accept")}
            </button>
            <button type="button" onClick={() => void run(() => api.rejectContactRequest(c.local_id))}>
              {t("contactRequests.reject")}
            </button>
            <button type="button" className="danger" onClick={() => void run(() => api.blockContact(c.local_id))}>
              {t("common.block")}
            </button>
          </div>
        </div>
      ))}
    </section>
  );
}
