// The proxy's marks in the main layout: the indicator that stands for the presence dot while a
// proxy is on (its tooltip, and a bubble on click, say whether the proxy is down), and the
// dialog shown once per outage while the proxy in use does not respond.
import { useEffect, useState } from "react";
import { useT } from "../../app/LocaleProvider";
import type { ProxyState } from "../../app/types";
import { useEscapeToClose } from "../../components/escapeToClose";

export const PROXY_TIP_MS = 2500;

// The outage the dialog shows: the current one while the proxy is down, unless it was dismissed.
export function outageToShow(proxy: ProxyState | null | undefined, dismissed: string | null): string | null {
  if (!proxy || !proxy.enabled || proxy.health !== "down") {
    return null;
  }
  const id = String(proxy.outage_id ?? "");
  return id === dismissed ? null : id;
}

export function ProxyIndicator({ proxy }: { proxy: ProxyState }) {
  const t = useT();
  const [tip, setTip] = useState(false);
  const text = proxy.health === "down" ? t("proxy.tipDown") : t("proxy.tipOn");
  useEffect(() => {
    if (!tip) {
      return;
    }
    const timer = window.setTimeout(() => setTip(false), PROXY_TIP_MS);
    return () => window.clearTimeout(timer);
  }, [tip]);
  return (
    <span
      className={"proxy-indicator " + (proxy.health || "off")}
      title={text}
      role="img"
      aria-label={text}
      data-testid="proxy-indicator"
      onClick={(e) => {
        e.stopPropagation();
        setTip((v) => !v);
      }}
    >
      <svg width="12" height="12" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" aria-hidden="true">
        <circle cx="6" cy="19" r="2" />
        <circle cx="18" cy="5" r="2" />
        <path d="M8 19h7a3 3 0 0 0 0-6H9a3 3 0 0 1 0-6h7" />
      </svg>
      {tip && <span className="proxy-tip">{text}</span>}
    </span>
  );
}

export function ProxyOutageDialog(props: { onClose: () => void; onOpenSettings: () => void }) {
  useEscapeToClose(props.onClose);
  const t = useT();
  return (
    <div className="modal-backdrop" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className="modal proxy-down-modal" role="dialog" aria-modal="true" aria-labelledby="proxy-down-title" data-testid="proxy-down-modal">
        <h2 id="proxy-down-title">{t("proxy.downTitle")}</h2>
        <p>{t("proxy.downBody")}</p>
        <div className="modal-actions">
          <button type="button" onClick={props.onClose}>
            {t("common.close")}
          </button>
          <button type="button" className="primary" onClick={props.onOpenSettings}>
            {t("proxy.downOpenSettings")}
          </button>
        </div>
      </div>
    </div>
  );
}
