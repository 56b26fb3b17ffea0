// A QR code over the whole window (the invite, a pairing code): drawn one event-loop turn after
// its value is set so that the view opens at once, closed by its button, Escape or the back
// action. Opening pushes a history entry with a marker, so the back action closes the view; a
// close by the button or Escape steps back over that entry. It closes at most once.
import { type CSSProperties, useEffect, useId, useMemo, useRef, useState } from "react";
import { useT } from "../../app/LocaleProvider";
import iconUrl from "../../assets/Icon.png";
import { qrPath } from "../../components/qr";
import { useEscapeToClose } from "../../components/escapeToClose";

export const QR_HISTORY_MARKER = "__halvoInviteQr";
const QUIET_ZONE = 6;
const SYMBOL_PX = 1040;

function QrSymbol({ value }: { value: string }) {
  const path = useMemo(() => qrPath(value), [value]);
  const view = path.size + 2 * QUIET_ZONE;
  return (
    // --qr-view lets the style sheet draw every module the same whole number of pixels wide.
    <svg
      className="qr-code-svg"
      width={SYMBOL_PX}
      height={SYMBOL_PX}
      viewBox={`${-QUIET_ZONE} ${-QUIET_ZONE} ${view} ${view}`}
      role="img"
      aria-hidden="true"
      shapeRendering="crispEdges"
      style={{ "--qr-view": view } as CSSProperties}
    >
      <rect x={-QUIET_ZONE} y={-QUIET_ZONE} width={view} height={view} fill="#fff" />
      <path d={path.d} fill="#000" />
    </svg>
  );
}

// `copy`: the value is also shown as text with a button that copies it.
type Props = { value: string; onClose: () => void; title?: string; subtitle?: string; hint?: string; copy?: { label: string; onCopy: () => void } };

export function QrFullscreenView(props: Props) {
  const t = useT();
  const titleId = useId();
  const [drawn, setDrawn] = useState("");
  const closed = useRef(false);
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;
  const closeButton = useRef<HTMLButtonElement | null>(null);

  useEffect(() => {
    const id = window.setTimeout(() => setDrawn(props.value), 0);
    return () => window.clearTimeout(id);
  }, [props.value]);

  useEffect(() => {
    window.history.pushState({ [QR_HISTORY_MARKER]: true }, "");
    const onPop = () => {
      if (!closed.current) {
        closed.current = true;
        onClose.current();
      }
    };
    window.addEventListener("popstate", onPop);
    closeButton.current?.focus();
    return () => window.removeEventListener("popstate", onPop);
  }, []);

  useEscapeToClose(() => close());

  const close = () => {
    if (closed.current) {
      return;
    }
    closed.current = true;
    const state = window.history.state as Record<string, unknown> | null;
    if (state && state[QR_HISTORY_MARKER] === true) {
      window.history.back();
    }
    onClose.current();
  };

  return (
    <div className={"qr-fullscreen" + (props.copy ? " has-code" : "")} role="dialog" aria-modal="true" aria-labelledby={titleId}>
      <button type="button" ref={closeButton} className="qr-fullscreen-close" aria-label={t("common.close")} title={t("common.close")} onClick={close}>
        <svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" aria-hidden="true">
          <path d="M6 6l12 12M18 6L6 18" />
        </svg>
      </button>
      <header className="qr-fullscreen-header">
        <img src={iconUrl} alt="" />
        <h2 id={titleId}>{props.title ?? t("profile.qrTitle")}</h2>
        <p>{props.subtitle ?? t("profile.qrWelcome", { appNameShort: "Halvo" })}</p>
      </header>
      <div className="qr-fullscreen-main">
        <div className="qr-scan-surface">
          {drawn === props.value && drawn ? <QrSymbol value={drawn} /> : <div className="qr-card-placeholder">{t("profile.generatingQr")}</div>}
        </div>
      </div>
      {props.copy && (
        // The code as text beside its picture, for a device without a camera.
        <div className="qr-fullscreen-code">
          <code data-testid="qr-code-text">{props.value}</code>
          <button type="button" onClick={props.copy.onCopy}>
            {props.copy.label}
          </button>
        </div>
      )}
      <p className="qr-fullscreen-hint">{props.hint ?? t("profile.qrFullscreenHint")}</p>
    </div>
  );
}
