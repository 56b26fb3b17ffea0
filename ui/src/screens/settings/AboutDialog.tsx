// The About dialog: the logo, the version the backend reports, the update status with the
// automatic-check switch, and links to the maker's website and privacy page (opened outside
// the page by the external-link handling). A press on the backdrop or Escape closes it; the
// keyboard focus stays inside it.
import { type KeyboardEvent, useEffect, useId, useRef, useState } from "react";
import { api } from "../../api/commands";
import { logFailed, logFailure } from "../../app/failures";
import { useT } from "../../app/LocaleProvider";
import fullLogoUrl from "../../assets/Full.png";
import { hasFeature } from "./backendFeatures";
import { useEscapeToClose } from "../../components/escapeToClose";

export const WEBSITE_URL = "https://halvo.app";
export const PRIVACY_URL = WEBSITE_URL + "/privacy";

export type VersionInfo = { app_version: string; debug_build: boolean; protocol_version: string | number };
export type UpdateStatus = { latest_version?: string | null; update_available: boolean; auto_check_enabled: boolean; checks_configured?: boolean };

export function buildLabel(debug: boolean): string {
  return debug ? "Debug · release-UI" : "Release";
}

export function VersionGrid({ info }: { info: VersionInfo }) {
  const t = useT();
  const rows: [string, string][] = [
    [t("version.app"), String(info.app_version)],
    [t("version.build"), buildLabel(!!info.debug_build)],
    [t("version.protocol"), String(info.protocol_version)],
  ];
  return (
    <dl className="version-grid" data-testid="version-grid">
      {rows.map(([label, value]) => (
        <div className="version-grid-row" key={label}>
          <dt>{label}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

function ExternalIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M14 4h6v6M20 4l-9 9M18 14v5a1 1 0 01-1 1H5a1 1 0 01-1-1V7a1 1 0 011-1h5" />
    </svg>
  );
}

export function AboutDialog({ onClose }: { onClose: () => void }) {
  const t = useT();
  const titleId = useId();
  const hintId = useId();
  const [info, setInfo] = useState<VersionInfo | null>(null);
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [checking, setChecking] = useState(false);
  const [failed, setFailed] = useState(false);
  const [infoFailed, setInfoFailed] = useState(false);
  const [switchFailed, setSwitchFailed] = useState(false);
  const closeRef = useRef<HTMLButtonElement | null>(null);
  useEscapeToClose(onClose);

  useEffect(() => {
    let live = true;
    api
      .getVersionInfo<VersionInfo>()
      .then((v) => live && setInfo(v))
      .catch((e) => {
        logFailure("get_version_info", e);
        if (live) {
          setInfoFailed(true);
        }
      });
    if (hasFeature("updateStatus")) {
      api.getUpdateCheckStatus<UpdateStatus>().then((s) => live && setStatus(s)).catch(logFailed("get_update_check_status"));
    }
    closeRef.current?.focus();
    return () => {
      live = false;
    };
  }, []);

  const check = async () => {
    setFailed(false);
    setChecking(true);
    try {
      setStatus(await api.checkAppUpdate<UpdateStatus>());
    } catch (e) {
      logFailure("check_app_update", e);
      setFailed(true);
    } finally {
      setChecking(false);
    }
  };

  const autoCheck = async (on: boolean) => {
    setSwitchFailed(false);
    try {
      setStatus(await api.setUpdateAutoCheck<UpdateStatus>(on));
    } catch (e) {
      // The switch keeps its old position, and the dialog says the change failed.
      logFailure("set_update_auto_check", e);
      setSwitchFailed(true);
    }
  };

  // Tab and Shift+Tab go round the dialog's own controls: the page behind it is covered.
  const keepFocusInside = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== "Tab") {
      return;
    }
    const controls = [...e.currentTarget.querySelectorAll<HTMLElement>("button, input, a[href]")].filter((el) => !(el as HTMLButtonElement).disabled);
    const first = controls[0];
    const last = controls[controls.length - 1];
    if (!first || !last) {
      return;
    }
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  };

  return (
    <div
      className="modal-backdrop"
      onClick={(e) => e.target === e.currentTarget && onClose()}
    >
      <div className="modal about-dialog" role="dialog" aria-modal="true" aria-labelledby={titleId} data-testid="about-dialog" onKeyDown={keepFocusInside}>
        <button type="button" ref={closeRef} className="modal-close" aria-label={t("common.close")} title={t("common.close")} onClick={onClose}>
          <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" aria-hidden="true">
            <path d="M6 6l12 12M18 6L6 18" />
          </svg>
        </button>
        <img className="about-logo" src={fullLogoUrl} alt="Halvo" />
        <h2 id={titleId}>{t("about.title")}</h2>
        {info ? <VersionGrid info={info} /> : <p className="hint">{t(infoFailed ? "common.operationFailed" : "common.loading")}</p>}
        {hasFeature("updateStatus") && (
          <div className="about-updates">
            {status?.checks_configured === false && <p className="hint about-updates-off">{t("about.checksNotSetUp")}</p>}
            {status?.latest_version &&
              (status.update_available ? (
                <p className="about-update-recommend">{t("about.updateRecommended")}</p>
              ) : (
                <p className="hint">{t("about.upToDate")}</p>
              ))}
            {failed && <p className="hint about-update-error">{t("about.checkFailed")}</p>}
            {hasFeature("updateCheck") && (
              <button type="button" className="about-check-updates-btn" disabled={checking} onClick={() => void check()}>
                {checking ? t("about.checking") : t("about.checkUpdates")}
              </button>
            )}
            <label className="checkbox-row about-autocheck">
              <span>{t("about.autoCheck")}</span>
              <input
                type="checkbox"
                role="switch"
                checked={status ? status.auto_check_enabled : true}
                disabled={!status}
                aria-describedby={hintId}
                data-testid="about-autocheck"
                onChange={(e) => void autoCheck(e.target.checked)}
              />
            </label>
            <p className="hint about-autocheck-hint" id={hintId}>
              {t("about.autoCheckHint")}
            </p>
            {switchFailed && (
              <p className="error inline" role="alert">
                {t("common.actionFailed")}
              </p>
            )}
          </div>
        )}
        <div className="about-links">
          <a className="update-link" href={WEBSITE_URL}>
            <ExternalIcon /> {t("about.visitWebsite")}
          </a>
          <a className="update-link" href={PRIVACY_URL}>
            <ExternalIcon /> {t("about.privacyPolicy")}
          </a>
        </div>
      </div>
    </div>
  );
}
