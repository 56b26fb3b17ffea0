// What the settings views share: the view frame (header with the narrow layout's back button,
// title and subtitle; the content column), titled sections, switches whose accessible name is
// their label alone (the hint is their description), the disclosure section whose open state
// is kept in local storage, and a one-line toast.
import { type ReactNode, useCallback, useEffect, useId, useRef, useState } from "react";
import { isSectionOpen, setSectionOpen } from "../../api/storage";
import { useT } from "../../app/LocaleProvider";

export type FrameNav = { showBack: boolean; onBack: () => void };

export function BackArrow() {
  return (
    <svg className="back-arrow" width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M19 12H5M11 6l-6 6 6 6" />
    </svg>
  );
}

export function SettingsHeader({ title, subtitle, showBack, onBack }: FrameNav & { title: string; subtitle?: string }) {
  const t = useT();
  return (
    <header className="settings-header">
      <div className="settings-header-row">
        {showBack && (
          <button type="button" className="mobile-back-btn" aria-label={t("common.backToChatList")} title={t("common.backToChatList")} onClick={onBack}>
            <BackArrow />
          </button>
        )}
        <div className="settings-header-text">
          <h1>{title}</h1>
          {subtitle && <p className="hint">{subtitle}</p>}
        </div>
      </div>
    </header>
  );
}

export function SettingsView(props: FrameNav & { id: string; title: string; subtitle?: string; className?: string; children: ReactNode }) {
  return (
    <section className={props.className ?? "settings-view"} data-testid={"settings-" + props.id} aria-label={props.title}>
      <SettingsHeader title={props.title} subtitle={props.subtitle} showBack={props.showBack} onBack={props.onBack} />
      <div className="settings-content">{props.children}</div>
    </section>
  );
}

export function SettingsSection({ title, className, children, testId }: { title: string; className?: string; children: ReactNode; testId?: string }) {
  const id = useId();
  return (
    <section className={"settings-section" + (className ? " " + className : "")} aria-labelledby={id} data-testid={testId}>
      <h2 id={id}>{title}</h2>
      {children}
    </section>
  );
}

// A checkbox drawn as a switch. Its label is its accessible name; the hint, when given, is its
// accessible description.
export function SwitchRow(props: { label: string; hint?: string; checked: boolean; disabled?: boolean; onChange: (on: boolean) => void; testId?: string }) {
  const hintId = useId();
  return (
    <>
      <label className="checkbox-row">
        <span>{props.label}</span>
        <input
          type="checkbox"
          role="switch"
          checked={props.checked}
          disabled={props.disabled}
          aria-describedby={props.hint ? hintId : undefined}
          data-testid={props.testId}
          onChange={(e) => props.onChange(e.target.checked)}
        />
      </label>
      {props.hint && (
        <p className="hint" id={hintId}>
          {props.hint}
        </p>
      )}
    </>
  );
}

export function SettingsAccordion(props: { sectionId: string; title: string; count?: number; children: ReactNode }) {
  const [open, setOpen] = useState(() => isSectionOpen(props.sectionId));
  const bodyId = useId();
  const toggle = () => {
    const next = !open;
    setOpen(next);
    setSectionOpen(props.sectionId, next);
  };
  return (
    <section className={"settings-disclosure settings-accordion" + (open ? " open" : "")}>
      <button type="button" className="settings-disclosure-summary" aria-expanded={open} aria-controls={open ? bodyId : undefined} onClick={toggle}>
        <span className="settings-disclosure-title">{props.title}</span>
        {props.count !== undefined && props.count > 0 && <span className="badge settings-disclosure-count">{props.count}</span>}
        <span className="settings-disclosure-marker" aria-hidden="true">
          {open ? "-" : "+"}
        </span>
      </button>
      {open && (
        <div className="settings-disclosure-body" id={bodyId}>
          {props.children}
        </div>
      )}
    </section>
  );
}

export const TOAST_MS = 1500;

// One toast text at a time; a new one restarts the time.
export function useToast(): [string, (text: string) => void] {
  const [text, setText] = useState("");
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const show = useCallback((next: string) => {
    window.clearTimeout(timer.current);
    setText(next);
    timer.current = window.setTimeout(() => setText(""), TOAST_MS);
  }, []);
  return [text, show];
}

export function Toast({ text }: { text: string }) {
  return text ? (
    <div className="toast" role="status">
      {text}
    </div>
  ) : null;
}
