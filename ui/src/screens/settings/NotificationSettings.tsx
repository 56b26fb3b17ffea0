// The notification settings view: system notifications with a test, how much a notification
// shows, and the sound cues, each with a button that plays it (or stops its preview). A change
// is shown and applied at once and sent whole; a refused save puts the old record back.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../api/commands";
import type { LayoutProps } from "../../app/layoutProps";
import { useLocale, useT } from "../../app/LocaleProvider";
import type { SoundPreview } from "../../app/notify";
import { isNotificationPermissionGranted, showTestNotification } from "../../app/testNotification";
import type { NotificationPrefs } from "../../app/types";
import { isPhoneLayout } from "./InterfaceSettings";
import { type FrameNav, SettingsSection, SettingsView, SwitchRow } from "./SettingsFrame";
import { failureText } from "../../api/failureText";

export type NotificationRecord = {
  notificationsEnabled: boolean;
  notificationSoundsEnabled: boolean;
  messageSoundEnabled: boolean;
  inviteSoundEnabled: boolean;
  callRingtoneEnabled: boolean;
  vibrationEnabled: boolean;
  notificationPreviewMode: "private" | "sender" | "message";
};

export const PREVIEW_MODES = ["private", "sender", "message"] as const;

type Sounds = LayoutProps["ringtone"];
type Props = FrameNav & { sounds: Sounds; onPrefsChanged: (prefs: NotificationPrefs) => void };


function PlayIcon({ stop }: { stop: boolean }) {
  return (
    <svg width="16" height="16" viewBox="0 0 24 24" fill="currentColor" aria-hidden="true">
      {stop ? <rect x="6" y="6" width="12" height="12" rx="1.5" /> : <path d="M8 5.5v13l10-6.5z" />}
    </svg>
  );
}

const CUES = [
  { kind: "message", label: "notifications.messageSound", member: "messageSoundEnabled" },
  { kind: "invite", label: "notifications.inviteSound", member: "inviteSoundEnabled" },
  { kind: "call", label: "notifications.callRingtone", member: "callRingtoneEnabled" },
] as const;

export function NotificationSettings(props: Props) {
  const t = useT();
  const { locale } = useLocale();
  const [record, setRecord] = useState<NotificationRecord | null>(null);
  const [saving, setSaving] = useState(false);
  const [testing, setTesting] = useState(false);
  const [permission, setPermission] = useState<"pending" | "granted" | "missing">("pending");
  const [error, setError] = useState("");
  const [preview, setPreview] = useState<SoundPreview>(null);
  const current = useRef<NotificationRecord | null>(null);
  current.current = record;
  const { sounds, onPrefsChanged } = props;

  const apply = useCallback((r: NotificationRecord) => onPrefsChanged(r as unknown as NotificationPrefs), [onPrefsChanged]);

  useEffect(() => {
    let live = true;
    Promise.all([api.getNotificationPrefs<NotificationRecord>(), isNotificationPermissionGranted()])
      .then(([r, granted]) => {
        if (!live) {
          return;
        }
        setRecord(r);
        setPermission(granted ? "granted" : "missing");
        apply(r);
      })
      .catch((e) => live && setError(failureText(e, t, t("notifications.loadFailed"))));
    return () => {
      live = false;
    };
  }, [locale, apply, t]);

  useEffect(() => {
    const off = sounds.subscribeSoundPreview(setPreview);
    return () => {
      off();
      sounds.stopSoundPreview();
    };
  }, [sounds]);

  const change = async <K extends keyof NotificationRecord>(member: K, value: NotificationRecord[K]) => {
    const before = current.current;
    if (!before || saving) {
      return;
    }
    const next = { ...before, [member]: value };
    setRecord(next);
    apply(next);
    setError("");
    setSaving(true);
    try {
      await api.setNotificationPrefs(next);
    } catch (e) {
      setRecord(before);
      apply(before);
      setError(failureText(e, t, t("notifications.saveFailed")));
    } finally {
      setSaving(false);
    }
  };

  const test = async () => {
    if (!record || testing) {
      return;
    }
    setError("");
    setTesting(true);
    try {
      const shown = await showTestNotification({
        appTitle: "Halvo",
        newMessage: t("notifications.newMessage"),
        newInvite: t("notifications.newInvite"),
        incomingCall: t("notifications.incomingCall"),
        testBody: t("notifications.testBody"),
        sampleSender: t("notifications.sampleSender"),
        sampleMessage: t("notifications.sampleMessage"),
      });
      setPermission(shown ? "granted" : "missing");
      if (!shown) {
        setError(t("notifications.permissionDenied"));
      }
    } catch (e) {
      setError(failureText(e, t, t("notifications.testFailed")));
    } finally {
      setTesting(false);
    }
  };

  const playOrStop = (kind: "message" | "invite" | "call") => {
    if (preview === kind) {
      sounds.stopSoundPreview();
    } else if (kind === "message") {
      sounds.previewMessageSound();
    } else if (kind === "invite") {
      sounds.previewInviteSound();
    } else {
      sounds.previewCallRingtone();
    }
  };

  const off = !record?.notificationsEnabled;
  return (
    <SettingsView id="notifications" title={t("notifications.title")} subtitle={t("notifications.hint")} {...props}>
      {!record && !error && (
        <section className="settings-section">
          <p className="hint">{t("common.loading")}</p>
        </section>
      )}
      {record && (
        <>
          <SettingsSection title={t("notifications.systemTitle")}>
            <SwitchRow
              label={t("notifications.systemEnabled")}
              hint={t("notifications.systemHint")}
              checked={record.notificationsEnabled}
              disabled={saving}
              testId="notifications-enabled"
              onChange={(on) => void change("notificationsEnabled", on)}
            />
            <p className="hint notification-permission">
              {permission === "pending" ? t("common.loading") : t(permission === "granted" ? "notifications.permissionGranted" : "notifications.permissionMissing")}
            </p>
            <div className="button-row">
              <button type="button" disabled={saving || testing || off} onClick={() => void test()}>
                {t("notifications.testSystem")}
              </button>
            </div>
          </SettingsSection>
          <SettingsSection title={t("notifications.previewTitle")}>
            <div className="preview-mode-picker" role="radiogroup" aria-label={t("notifications.previewTitle")}>
              {PREVIEW_MODES.map((mode) => (
                <button
                  type="button"
                  role="radio"
                  key={mode}
                  aria-checked={record.notificationPreviewMode === mode}
                  aria-describedby={"preview-mode-desc-" + mode}
                  className={"preview-mode-option" + (record.notificationPreviewMode === mode ? " selected" : "")}
                  data-value={mode}
                  disabled={saving || off}
                  onClick={() => void change("notificationPreviewMode", mode)}
                >
                  <span className="preview-mode-label">{t("notifications.preview." + mode)}</span>
                  <span className="preview-mode-desc" id={"preview-mode-desc-" + mode}>
                    {t("notifications.preview." + mode + "Hint")}
                  </span>
                </button>
              ))}
            </div>
            <p className="hint">{t("notifications.previewHint")}</p>
          </SettingsSection>
          <SettingsSection title={t("notifications.soundsTitle")}>
            <SwitchRow
              label={t("notifications.soundsEnabled")}
              checked={record.notificationSoundsEnabled}
              disabled={saving || off}
              onChange={(on) => void change("notificationSoundsEnabled", on)}
            />
            {CUES.map((cue) => (
              <div className="notification-cue-row" key={cue.kind} data-cue={cue.kind}>
                <button
                  type="button"
                  className="cue-test-btn"
                  aria-label={t(preview === cue.kind ? "notifications.stopSoundAria" : "notifications.testSoundAria") + " " + t(cue.label)}
                  title={t(preview === cue.kind ? "notifications.stopSoundAria" : "notifications.testSoundAria")}
                  onClick={() => playOrStop(cue.kind)}
                >
                  <PlayIcon stop={preview === cue.kind} />
                </button>
                <SwitchRow
                  label={t(cue.label)}
                  checked={record[cue.member]}
                  disabled={saving || off || !record.notificationSoundsEnabled}
                  onChange={(on) => void change(cue.member, on)}
                />
              </div>
            ))}
          </SettingsSection>
          {isPhoneLayout() && (
            <SettingsSection title={t("notifications.vibrationTitle")}>
              <SwitchRow label={t("notifications.vibrationEnabled")} hint={t("notifications.vibrationHint")} checked={record.vibrationEnabled} disabled={saving} onChange={(on) => void change("vibrationEnabled", on)} />
            </SettingsSection>
          )}
        </>
      )}
      {error && <p className="error inline">{error}</p>}
    </SettingsView>
  );
}
