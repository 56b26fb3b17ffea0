// Incoming contact requests with accept, reject and block. A failed command is said under the
// title and skips the refresh.
import { useState } from "react";
import { api } from "../../api/commands";
import { pageErrorText } from "../../api/errors";
import { logFailed, logFailure } from "../../app/failures";
import { useT } from "../../app/LocaleProvider";
import { ShieldIcon } from "../../components/icons";
import { type ContactData, shortFingerprint } from "../main/display";

export function ContactRequests(props: { pending: ContactData[]; onRefresh: () => Promise<void> }) {
  const t = useT();
  const [error, setError] = useState("");
  if (props.pending.length === 0) {
    return null;
  }
  const run = async (command: string, call: () => Promise<unknown>) => {
    setError("");
    try {
      await call();
    } catch (e) {
      logFailure(command, e);
      setError(pageErrorText(e, t("common.actionFailed")));
      return;
    }
    await props.onRefresh().catch(logFailed("full refresh"));
  };
  return (
    <section className="contact-requests" data-testid="contact-requests">
      <h3>
        <ShieldIcon /> {t("contactRequests.title")}
      </h3>
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      {props.pending.map((c) => (
        <div className="request-card" key={c.local_id} data-contact-id={c.local_id}>
          <div className="request-card-text">
            <strong className="request-name">{c.display_name}</strong>
            <span className="hint">{t("contactRequests.incoming")}</span>
            <code className="request-id">{shortFingerprint(c.fingerprint, 16, 10)}</code>
          </div>
          <div className="request-actions">
            <button type="button" className="primary" onClick={() => void run("accept_contact_request", () => api.acceptContactRequest(c.local_id))}>
              {t("contactRequests.accept")}
            </button>
            <button type="button" onClick={() => void run("reject_contact_request", () => api.rejectContactRequest(c.local_id))}>
              {t("contactRequests.reject")}
            </button>
            <button type="button" className="danger" onClick={() => void run("block_contact", () => api.blockContact(c.local_id))}>
              {t("common.block")}
            </button>
          </div>
        </div>
      ))}
    </section>
  );
}
