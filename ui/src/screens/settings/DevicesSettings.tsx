// The devices view: the devices linked to this profile (this one first, with its name editor;
// the others with a switch that turns them off or on here and, while active, a button that syncs
// history with them now), how history is kept in step, and linking a new device with a one-time pairing code,
// shown as text and as a QR code, or entered from the camera or by pasting. A shown code is
// dropped 500 ms after its expiry and withdrawn from the backend; the other device's linking
// ("own-devices-changed") drops it too and reloads the list.
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../api/commands";
import { errorCode, errorText, pageErrorText } from "../../api/errors";
import { subscribe } from "../../api/events";
import { logFailed } from "../../app/failures";
import { useLocale, useT } from "../../app/LocaleProvider";
import { formatDate, momentText } from "../../components/dateFormat";
import { SpinnerIcon } from "../../components/icons";
import { copyTextToClipboard } from "../../device/clipboard";
import { QrFullscreenView } from "./QrFullscreenView";
import { type FrameNav, SettingsSection, SettingsView, SwitchRow } from "./SettingsFrame";

// The decoder is loaded only when the scanner opens.
const QrScanner = lazy(() => import("../contacts/QrScanner"));

export type OwnDevice = {
  device_id: string;
  device_peer_id: string;
  status: string;
  last_seen_at?: string | null;
  is_current: boolean;
  label?: string | null;
  app_version?: string | null;
};

type PairingCode = { code: string; expiresAt: string };
type SyncOutcome = { pulled_applied: number; pushed_applied: number };
type Status = { kind: "error" | "success"; text: string } | null;

export const MAX_LABEL_CHARS = 60;
const SHORT_ID_CHARS = 12;
const EXPIRY_SLACK_MS = 500;

export function shortDeviceId(id: string): string {
  return id.length > SHORT_ID_CHARS ? id.slice(0, SHORT_ID_CHARS) + "…" : id;
}

const STALE_REASONS = ["no_active_pairing", "pairing_expired", "pairing_mismatch", "pairing_code_expired"];

// The text of a failed link (or of a failed code) for the user.
export function pairingErrorText(error: unknown, t: (key: string) => string): string {
  const code = errorCode(error);
  const message = errorText(error, "");
  if (code === "peer_not_reachable") {
    return t("devices.errors.unreachable");
  }
  if (code === "pairing_rejected") {
    if (message === "descriptor_rejected" || message === "descriptor_peer_mismatch") {
      return t("devices.errors.foreignProfile");
    }
    if (STALE_REASONS.includes(message)) {
      return t("devices.errors.staleCode");
    }
    if (message === "invalid_pairing_code") {
      return t("devices.errors.notPairingCode");
    }
    if (message === "self_pairing") {
      return t("devices.errors.selfPair");
    }
  }
  return message ? t("devices.pairFailed") + " (" + message + ")" : t("devices.pairFailed");
}

// The text of a failed sync for the user.
export function syncErrorText(error: unknown, t: (key: string) => string): string {
  if (errorCode(error) === "peer_not_reachable") {
    return t("devices.errors.syncUnreachable");
  }
  const message = errorText(error, "");
  return message ? t("devices.syncFailed") + " (" + message + ")" : t("devices.syncFailed");
}

function validUntil(code: PairingCode | null): boolean {
  if (!code) {
    return false;
  }
  const at = Date.parse(code.expiresAt);
  return !Number.isNaN(at) && at > Date.now();
}

function SyncIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M20 11a8 8 0 0 0-14.3-4.9L4 8" />
      <path d="M4 3v5h5" />
      <path d="M4 13a8 8 0 0 0 14.3 4.9L20 16" />
      <path d="M20 21v-5h-5" />
    </svg>
  );
}

function DeviceIcon() {
  return (
    <svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <rect x="3" y="4" width="18" height="12" rx="2" />
      <path d="M8 20h8M12 16v4" />
    </svg>
  );
}

export function DevicesSettings(props: FrameNav) {
  const t = useT();
  const { locale } = useLocale();
  const [devices, setDevices] = useState<OwnDevice[] | null>(null);
  const [mode, setMode] = useState<"nearby" | "manual" | null>(null);
  const [savingMode, setSavingMode] = useState(false);
  const [status, setStatus] = useState<Status>(null);
  const [code, setCode] = useState<PairingCode | null>(null);
  const [qrOpen, setQrOpen] = useState(false);
  const [scanning, setScanning] = useState(false);
  const [typed, setTyped] = useState("");
  const [linking, setLinking] = useState(false);
  const [pairError, setPairError] = useState("");
  const [pairInfo, setPairInfo] = useState("");
  const [switching, setSwitching] = useState<string | null>(null);
  const [syncing, setSyncing] = useState<string | null>(null);
  const [renameText, setRenameText] = useState<string | null>(null);
  const [renaming, setRenaming] = useState(false);
  const linkingNow = useRef(false);

  const load = useCallback(async () => {
    try {
      const list = await api.listOwnDevices<OwnDevice[]>();
      setDevices(list);
      setMode((await api.getDeviceSyncMode<string>()) === "nearby" ? "nearby" : "manual");
    } catch (e) {
      setStatus({ kind: "error", text: pageErrorText(e, t("devices.loadFailed")) });
    }
  }, [t]);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(
    () =>
      subscribe("own-devices-changed", () => {
        setCode(null);
        setQrOpen(false);
        setPairInfo(t("devices.paired"));
        void load();
      }),
    [load, t],
  );

  // The code's end: 500 ms after its expiry it is dropped and withdrawn from the backend.
  useEffect(() => {
    if (!code) {
      return;
    }
    const at = Date.parse(code.expiresAt);
    if (Number.isNaN(at)) {
      return;
    }
    const id = window.setTimeout(() => {
      setCode(null);
      setQrOpen(false);
      setPairInfo(t("devices.codeExpired"));
      api.cancelDevicePairing().catch(logFailed("cancel_device_pairing"));
    }, Math.max(0, at - Date.now() + EXPIRY_SLACK_MS));
    return () => window.clearTimeout(id);
  }, [code, t]);

  const showCode = async () => {
    setPairError("");
    setPairInfo("");
    if (validUntil(code)) {
      setQrOpen(true);
      return;
    }
    try {
      const issued = await api.beginDevicePairing<{ code: string; expires_at: string }>();
      setScanning(false);
      setCode({ code: issued.code, expiresAt: issued.expires_at });
      setQrOpen(true);
    } catch (e) {
      setPairError(pairingErrorText(e, t));
    }
  };

  const copyCode = async () => {
    if (!code) {
      return;
    }
    try {
      await copyTextToClipboard(code.code);
      setPairInfo(t("devices.codeCopied"));
    } catch {
      setPairError(t("devices.pairFailed"));
    }
  };

  const cancelCode = () => {
    setCode(null);
    setQrOpen(false);
    api.cancelDevicePairing().catch(logFailed("cancel_device_pairing"));
  };

  const link = async (text: string) => {
    const value = text.trim();
    if (!value || linkingNow.current) {
      return;
    }
    linkingNow.current = true;
    setLinking(true);
    setScanning(false);
    setPairError("");
    setPairInfo("");
    try {
      await api.completeDevicePairing(value);
      setTyped("");
      setPairInfo(t("devices.paired"));
      void load();
    } catch (e) {
      setPairError(pairingErrorText(e, t));
    } finally {
      linkingNow.current = false;
      setLinking(false);
    }
  };

  const toggle = async (device: OwnDevice) => {
    if (switching) {
      return;
    }
    setStatus(null);
    setSwitching(device.device_id);
    try {
      await api.setOwnDeviceEnabled(device.device_id, device.status !== "active");
      await load();
    } catch (e) {
      setStatus({ kind: "error", text: pageErrorText(e, t("devices.loadFailed")) });
    } finally {
      setSwitching(null);
    }
  };

  const syncNow = async (device: OwnDevice) => {
    if (syncing) {
      return;
    }
    setStatus(null);
    setSyncing(device.device_id);
    try {
      const outcome = await api.syncOwnDevice<SyncOutcome>(device.device_id);
      const pulled = outcome?.pulled_applied ?? 0;
      const pushed = outcome?.pushed_applied ?? 0;
      setStatus({ kind: "success", text: pulled === 0 && pushed === 0 ? t("devices.syncNothing") : t("devices.syncDone", { pulled, pushed }) });
      await load();
    } catch (e) {
      setStatus({ kind: "error", text: syncErrorText(e, t) });
    } finally {
      setSyncing(null);
    }
  };

  const chooseMode = async (nearby: boolean) => {
    const next = nearby ? "nearby" : "manual";
    if (savingMode || mode === null || next === mode) {
      return;
    }
    setStatus(null);
    setSavingMode(true);
    try {
      await api.setDeviceSyncMode(next);
      setMode(next);
    } catch (e) {
      setStatus({ kind: "error", text: pageErrorText(e, t("devices.loadFailed")) });
    } finally {
      setSavingMode(false);
    }
  };

  const rename = async () => {
    const label = (renameText ?? "").trim();
    if (!label || renaming) {
      return;
    }
    setStatus(null);
    setRenaming(true);
    try {
      await api.renameOwnDevice(label);
      setRenameText(null);
      await load();
    } catch (e) {
      setStatus({ kind: "error", text: pageErrorText(e, t("devices.loadFailed")) });
    } finally {
      setRenaming(false);
    }
  };

  const shownCode = validUntil(code) ? code : null;
  const expiryTime = shownCode ? formatDate(new Date(shownCode.expiresAt), locale, "clock") : "";

  return (
    <SettingsView id="devices" title={t("devices.title")} subtitle={t("devices.subtitle")} {...props}>
      <SettingsSection title={t("devices.listTitle")}>
        {!devices && !pairError && <p className="hint">{t("common.loading")}</p>}
        {devices?.map((device) => {
          const name = device.label || shortDeviceId(device.device_id);
          const hint = [
            ...(device.label ? [shortDeviceId(device.device_id)] : []),
            shortDeviceId(device.device_peer_id) + (device.app_version ? " · Halvo " + device.app_version : ""),
            ...(device.last_seen_at ? [t("devices.lastSeen") + ": " + momentText(new Date(device.last_seen_at), locale)] : []),
          ].join(" · ");
          return (
            <div className="device-row" key={device.device_id} data-testid="device-row">
              <div className="device-row-main">
                <DeviceIcon />
                <div className="device-row-text">
                  {device.is_current && renameText !== null ? (
                    <div className="device-label-edit">
                      <input
                        type="text"
                        value={renameText}
                        maxLength={MAX_LABEL_CHARS}
                        autoFocus
                        aria-label={t("devices.renameLabel")}
                        onChange={(e) => setRenameText(e.target.value)}
                        onKeyDown={(e) => {
                          if (e.key === "Enter") {
                            void rename();
                          } else if (e.key === "Escape") {
                            setRenameText(null);
                          }
                        }}
                      />
                      <button type="button" aria-label={t("common.save")} disabled={renaming || !renameText.trim()} onClick={() => void rename()}>
                        {renaming ? <SpinnerIcon /> : "✓"}
                      </button>
                      <button type="button" aria-label={t("common.cancel")} onClick={() => setRenameText(null)}>
                        ✕
                      </button>
                    </div>
                  ) : (
                    <strong className="device-name">
                      {name}
                      {device.is_current && " · " + t("devices.thisDevice")}
                      {device.is_current && (
                        <button type="button" className="device-rename-btn" aria-label={t("devices.renameLabel")} title={t("devices.renameLabel")} onClick={() => setRenameText(device.label ?? "")}>
                          ✎
                        </button>
                      )}
                    </strong>
                  )}
                  <span className="hint device-hint">{hint}</span>
                  {device.status === "disabled_local" && <span className="hint device-disabled">{t("devices.disabledBadge")}</span>}
                </div>
              </div>
              {!device.is_current && (
                <div className="button-row">
                  {device.status === "active" && (
                    <button
                      type="button"
                      className="device-sync-btn"
                      aria-label={t("devices.syncNow")}
                      title={t("devices.syncNow")}
                      disabled={syncing !== null}
                      onClick={() => void syncNow(device)}
                    >
                      {syncing === device.device_id ? <SpinnerIcon /> : <SyncIcon />}
                    </button>
                  )}
                  <button type="button" className="device-enable-btn" disabled={switching === device.device_id} onClick={() => void toggle(device)}>
                    {switching === device.device_id ? <SpinnerIcon /> : t(device.status === "active" ? "devices.disable" : "devices.enable")}
                  </button>
                </div>
              )}
            </div>
          );
        })}
        {status && (
          <p className={status.kind === "error" ? "error" : "hint"} data-testid="devices-status">
            {status.text}
          </p>
        )}
        {devices && devices.length <= 1 && (
          <>
            <p className="hint">{t("devices.emptyTitle")}</p>
            <p className="hint">{t("devices.emptyHint")}</p>
          </>
        )}
        <p className="hint">{t("devices.disableHint")}</p>
      </SettingsSection>

      <SettingsSection title={t("devices.syncModeTitle")}>
        <SwitchRow
          label={t("devices.syncModeNearby")}
          hint={t(mode === "nearby" ? "devices.syncModeNearbyHint" : "devices.syncModeManualHint")}
          checked={mode === "nearby"}
          disabled={savingMode || mode === null}
          testId="device-sync-mode"
          onChange={(on) => void chooseMode(on)}
        />
      </SettingsSection>

      <SettingsSection title={t("devices.pairTitle")}>
        <p className="hint">{t("devices.pairHint")}</p>
        <p className="hint">{t("devices.pairHintNote")}</p>
        <div className="button-row">
          <button type="button" onClick={() => void showCode()}>
            {t("devices.showCode")}
          </button>
          <button
            type="button"
            onClick={() => {
              setScanning((open) => !open);
              setPairError("");
              setPairInfo("");
            }}
          >
            {t("devices.scanCode")}
          </button>
        </div>
        {shownCode && (
          <>
            <p className="hint" data-testid="pairing-valid-until">
              {t("devices.validUntil", { time: expiryTime })}
            </p>
            <code className="pairing-code-text" data-testid="pairing-code-text">
              {shownCode.code}
            </code>
            <div className="button-row">
              <button type="button" onClick={() => void copyCode()}>
                {t("devices.copyCode")}
              </button>
              <button type="button" onClick={cancelCode}>
                {t("devices.cancelCode")}
              </button>
            </div>
          </>
        )}
        {scanning && (
          <div className="device-pair-scan">
            <Suspense fallback={null}>
              <QrScanner onText={(text) => void link(text)} />
            </Suspense>
            <textarea rows={3} value={typed} placeholder={t("devices.codePlaceholder")} aria-label={t("devices.codePlaceholder")} onChange={(e) => setTyped(e.target.value)} />
            <div className="button-row">
              <button type="button" disabled={linking || !typed.trim()} onClick={() => void link(typed)}>
                {linking ? <SpinnerIcon /> : t("devices.linkNow")}
              </button>
            </div>
          </div>
        )}
        {pairError && <p className="error">{pairError}</p>}
        {pairInfo && <p className="hint">{pairInfo}</p>}
      </SettingsSection>

      {qrOpen && shownCode && (
        <QrFullscreenView
          value={shownCode.code}
          title={t("devices.qrTitle")}
          subtitle={t("devices.qrSubtitle")}
          hint={pairInfo || t("devices.qrHint")}
          copy={{ label: t("devices.copyCode"), onCopy: () => void copyCode() }}
          onClose={() => setQrOpen(false)}
        />
      )}
      {linking && (
        <div className="modal-backdrop">
          <section className="modal" role="alertdialog" aria-busy="true" aria-label={t("devices.pairingInProgress")}>
            <h3>{t("devices.pairingInProgress")}</h3>
            <div className="pairing-progress-row">
              <SpinnerIcon size={22} />
              <span>{t("devices.pairingWait")}</span>
            </div>
          </section>
        </div>
      )}
    </SettingsView>
  );
}
