// The interface settings view: language, theme, the interface and chat text sizes, the chat
// skin (each option a small message list in its own skin), and how videos start. Every choice
// is applied at once and stored by the preference providers. The desktop integration switches
// come from their own backend record and show only once it has loaded.
import { type ReactNode, useEffect, useState } from "react";
import { api } from "../../api/commands";
import { type FontScale, type Skin, type Theme, UI_SKINS } from "../../api/storage";
import { logFailure } from "../../app/failures";
import { useLocale, useT } from "../../app/LocaleProvider";
import { useUiPrefs } from "../../app/UiPrefsProvider";
import { LanguageSelect } from "../../components/LanguageSelect";
import { isInsideShell } from "../../api/transport";
import { isAndroid, isIosDevice } from "../../device/platform";
import { hasFeature } from "./backendFeatures";
import { type FrameNav, SettingsSection, SettingsView, SwitchRow } from "./SettingsFrame";

export const THEMES: Theme[] = ["auto", "light", "dark"];
export const FONT_SCALES: FontScale[] = ["sm", "md", "lg", "xl"];

export function skinLabelKey(skin: Skin): string {
  return "interface.skin." + (skin === "classic-coral" ? "classicCoral" : skin);
}

export function isPhoneLayout(ua = typeof navigator === "undefined" ? "" : navigator.userAgent): boolean {
  return isAndroid(ua) || isIosDevice(ua) || /android|iphone|ipad|ipod/i.test(ua);
}

// Two rows in the chat view's markup; the style sheet paints them in the skin of the nearest
// element carrying data-skin, whatever skin the page uses.
export function SkinPreview({ skin }: { skin: Skin }) {
  return (
    <div className="skin-preview" data-skin={skin} aria-hidden="true">
      <div className="messages skin-preview-messages">
        <div className="message-row inbound">
          <div className="message-stack">
            <div className="message-bubble">
              <p className="message-text">Hi!</p>
            </div>
          </div>
        </div>
        <div className="message-row outbound">
          <div className="message-stack">
            <div className="message-bubble">
              <p className="message-text">Hey 👋</p>
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}

// A group of radio buttons drawn as tiles, named by its section's heading.
function Picker<V extends string>(props: { label: string; className: string; optionClass: string; values: readonly V[]; current: V; onPick: (v: V) => void; render: (v: V) => ReactNode }) {
  return (
    <div className={props.className} role="radiogroup" aria-label={props.label}>
      {props.values.map((v) => (
        <button
          type="button"
          role="radio"
          key={v}
          aria-checked={v === props.current}
          className={props.optionClass + (v === props.current ? " selected" : "")}
          data-value={v}
          onClick={() => props.onPick(v)}
        >
          {props.render(v)}
        </button>
      ))}
    </div>
  );
}

type Desktop = { closeToTray: boolean; autostart: boolean };

function DesktopIntegration() {
  const t = useT();
  const [record, setRecord] = useState<Desktop | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  useEffect(() => {
    let live = true;
    api
      .getDesktopIntegrationPrefs<Desktop>()
      .then((r) => live && setRecord({ closeToTray: !!r?.closeToTray, autostart: !!r?.autostart }))
      .catch((e) => {
        // Without the record the section is left out.
        logFailure("get_desktop_integration_prefs", e);
        if (live) {
          setRecord(null);
        }
      });
    return () => {
      live = false;
    };
  }, []);
  if (!record) {
    return null;
  }
  const change = async (which: keyof Desktop, on: boolean) => {
    if (saving) {
      return;
    }
    const before = record;
    setRecord({ ...record, [which]: on });
    setError("");
    setSaving(true);
    try {
      await (which === "closeToTray" ? api.setCloseToTrayEnabled(on) : api.setAutostartEnabled(on));
    } catch (e) {
      setRecord(before);
      setError(e instanceof Error ? e.message : t(which === "closeToTray" ? "interface.desktopIntegration.saveFailed" : "interface.desktopIntegration.autostartFailed"));
    } finally {
      setSaving(false);
    }
  };
  return (
    <SettingsSection title={t("interface.desktopIntegration.title")}>
      <SwitchRow
        label={t("interface.desktopIntegration.closeToTray")}
        hint={t("interface.desktopIntegration.closeToTrayHint")}
        checked={record.closeToTray}
        disabled={saving}
        testId="close-to-tray"
        onChange={(on) => void change("closeToTray", on)}
      />
      <SwitchRow
        label={t("interface.desktopIntegration.autostart")}
        hint={t("interface.desktopIntegration.autostartHint")}
        checked={record.autostart}
        disabled={saving}
        testId="autostart"
        onChange={(on) => void change("autostart", on)}
      />
      {error && <p className="error inline">{error}</p>}
    </SettingsSection>
  );
}

export function InterfaceSettings(props: FrameNav) {
  const t = useT();
  const { locale, setLocale } = useLocale();
  const ui = useUiPrefs();
  const phone = isPhoneLayout();
  // A change applies at once; when the backend did not store it, the section where it was made
  // says so (the next start would bring the old value back).
  const [failedAt, setFailedAt] = useState("");
  const saving =
    <V,>(section: string, command: string, set: (v: V) => Promise<void>) =>
    (v: V) => {
      setFailedAt("");
      set(v).catch((e) => {
        logFailure(command, e);
        setFailedAt(section);
      });
    };
  const failure = (section: string) =>
    failedAt === section && (
      <p className="error inline" role="alert">
        {t("common.actionFailed")}
      </p>
    );
  return (
    <SettingsView id="interface" title={t("interface.title")} subtitle={t("interface.hint")} {...props}>
      <SettingsSection title={t("interface.languageLabel")}>
        <LanguageSelect
          labelHidden
          value={locale}
          onChange={saving("language", "set_ui_locale", (code: string) => setLocale(code, { persistToBackend: true }))}
        />
        {failure("language")}
      </SettingsSection>
      <SettingsSection title={t("interface.theme.title")}>
        <Picker
          label={t("interface.theme.title")}
          className="theme-picker"
          optionClass="theme-option"
          values={THEMES}
          current={ui.prefs.theme}
          onPick={saving("theme", "set_ui_prefs", ui.setTheme)}
          render={(v) => (
            <>
              <span className={"theme-swatch theme-swatch-" + v} aria-hidden="true">
                <span className="swatch-bubble" />
              </span>
              <span className="theme-option-label">{t("interface.theme." + v)}</span>
            </>
          )}
        />
        {failure("theme")}
      </SettingsSection>
      <SettingsSection title={t("interface.fontSize.ui")}>
        <Picker
          label={t("interface.fontSize.ui")}
          className="font-scale-picker"
          optionClass="font-scale-option"
          values={FONT_SCALES}
          current={ui.prefs.uiFontScale}
          onPick={saving("uiFontScale", "set_ui_prefs", ui.setUiFontScale)}
          render={(v) => (
            <>
              <span className={"font-scale-preview font-scale-preview-" + v} aria-hidden="true">
                Aa
              </span>
              <span className="font-scale-option-label">{t("interface.fontSize." + v)}</span>
            </>
          )}
        />
        {failure("uiFontScale")}
      </SettingsSection>
      <SettingsSection title={t("interface.fontSize.chat")}>
        <Picker
          label={t("interface.fontSize.chat")}
          className="font-scale-picker"
          optionClass="font-scale-option"
          values={FONT_SCALES}
          current={ui.prefs.chatFontScale}
          onPick={saving("chatFontScale", "set_ui_prefs", ui.setChatFontScale)}
          render={(v) => (
            <>
              <span className={"font-scale-preview font-scale-preview-" + v} aria-hidden="true">
                Aa
              </span>
              <span className="font-scale-option-label">{t("interface.fontSize." + v)}</span>
            </>
          )}
        />
        <p className="hint">{t("interface.fontSize.chatHint")}</p>
        {failure("chatFontScale")}
      </SettingsSection>
      <SettingsSection title={t("interface.skin.title")}>
        <Picker
          label={t("interface.skin.title")}
          className="skin-picker"
          optionClass="skin-option"
          values={UI_SKINS}
          current={ui.prefs.skin}
          onPick={saving("skin", "set_ui_prefs", ui.setSkin)}
          render={(v) => (
            <>
              <SkinPreview skin={v} />
              <span className="skin-option-label">{t(skinLabelKey(v))}</span>
            </>
          )}
        />
        {failure("skin")}
      </SettingsSection>
      <SettingsSection title={t("interface.messages.title")}>
        <SwitchRow
          label={t("interface.messages.videoAutoplayMuted")}
          hint={t("interface.messages.videoAutoplayMutedHint")}
          checked={ui.prefs.videoAutoplayMuted}
          onChange={saving("messages", "set_ui_prefs", ui.setVideoAutoplayMuted)}
          testId="video-autoplay-muted"
        />
        {failure("messages")}
      </SettingsSection>
      {phone && (
        <SettingsSection title={t("interface.screen.title")}>
          <SwitchRow label={t("interface.screen.keepScreenOn")} hint={t("interface.screen.keepScreenOnHint")} checked={ui.prefs.keepScreenOn} onChange={saving("screen", "set_ui_prefs", ui.setKeepScreenOn)} />
          {failure("screen")}
        </SettingsSection>
      )}
      {/* Close to tray and start at login belong to the program's own window: a browser on
          the served address has neither. */}
      {!phone && isInsideShell() && hasFeature("desktopIntegration") && <DesktopIntegration />}
    </SettingsView>
  );
}
