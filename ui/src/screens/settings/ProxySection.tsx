// The outbound proxies: the stored list with the switch that uses one (after a passing check),
// checks, edits and removals, and the form, whose address field reads a pasted proxy line. A
// stored password is never shown: editing leaves it empty, and an untouched field keeps it.
import { useCallback, useEffect, useState } from "react";
import { api } from "../../api/commands";
import { useT } from "../../app/LocaleProvider";
import {
  actionErrorText,
  applyParsedLine,
  canSave,
  type CheckResult,
  checkText,
  formFromProxy,
  looksLikeProxyLine,
  newProxyForm,
  type ParsedLine,
  portText,
  type ProxyForm,
  proxyInput,
  type ProxyStatus,
  saveErrorText,
  type StoredProxy,
  withHost,
  withLabel,
} from "./proxyModel";

type Check = { target: string; phase: "running" | "done"; result?: CheckResult; error?: string };

type Props = { onCount?: (n: number) => void; onStatusChanged?: () => void };

export function ProxySection({ onCount, onStatusChanged }: Props) {
  const t = useT();
  const [proxies, setProxies] = useState<StoredProxy[]>([]);
  const [status, setStatus] = useState<ProxyStatus>({ enabled: false, health: "off" });
  const [form, setForm] = useState<ProxyForm | null>(null);
  const [formError, setFormError] = useState("");
  const [error, setError] = useState("");
  const [check, setCheck] = useState<Check | null>(null);
  const running = check?.phase === "running";

  const show = useCallback(
    (list: StoredProxy[]) => {
      setProxies(list);
      onCount?.(list.length);
    },
    [onCount],
  );
  const refreshStatus = useCallback(async () => {
    try {
      setStatus(await api.getProxyStatus<ProxyStatus>());
    } catch {
      // The status stays as it was; the next action reads it again.
    }
    onStatusChanged?.();
  }, [onStatusChanged]);
  const reload = useCallback(async () => {
    try {
      show(await api.listProxies<StoredProxy[]>());
    } catch (e) {
      setError(actionErrorText(t, e));
    }
  }, [show, t]);

  useEffect(() => {
    void reload();
    void refreshStatus();
  }, [reload, refreshStatus]);

  const checkLine = (c: Check) => (c.phase === "running" ? t("proxy.checking") : c.error ?? (c.result ? checkText(t, c.result) : ""));
  const checkClass = (c: Check) => "hint " + (c.phase === "done" && c.result?.ok ? "proxy-check-ok" : "proxy-check-bad");

  const runCheck = async (target: string, call: () => Promise<CheckResult>) => {
    setCheck({ target, phase: "running" });
    try {
      setCheck({ target, phase: "done", result: await call() });
    } catch (e) {
      setCheck({ target, phase: "done", error: actionErrorText(t, e) });
    }
    await reload();
    await refreshStatus();
  };

  const toggle = async (p: StoredProxy, on: boolean) => {
    setError("");
    if (on) {
      await runCheck(p.id, async () => (await api.enableProxy<{ test: CheckResult }>(p.id)).test);
      return;
    }
    try {
      await api.disableProxy();
      setCheck(null);
    } catch (e) {
      setError(actionErrorText(t, e));
    }
    await refreshStatus();
  };

  const remove = async (p: StoredProxy) => {
    setError("");
    try {
      show(await api.removeProxy<StoredProxy[]>(p.id));
      if (check?.target === p.id) {
        setCheck(null);
      }
    } catch (e) {
      setError(actionErrorText(t, e));
    }
    await refreshStatus();
  };

  const save = async () => {
    if (!form) {
      return;
    }
    setFormError("");
    try {
      const input = proxyInput(form);
      const list = form.id ? await api.updateProxy<StoredProxy[]>(form.id, input) : await api.addProxy<StoredProxy[]>(input);
      show(list);
      setForm(null);
      setCheck(null);
      await refreshStatus();
    } catch (e) {
      setFormError(saveErrorText(t, e));
    }
  };

  const readLine = async (text: string) => {
    if (!form || !looksLikeProxyLine(text)) {
      return;
    }
    try {
      const parsed = await api.parseProxyLine<ParsedLine>(text.trim());
      setForm((f) => (f ? applyParsedLine(f, parsed) : f));
    } catch {
      // Not a proxy line: the text stays as typed.
    }
  };

  const open = (f: ProxyForm) => {
    setFormError("");
    setCheck(null);
    setForm(f);
  };

  const isActive = (p: StoredProxy) => status.enabled && status.active_id === p.id;

  return (
    <section className="settings-section proxy-section" data-testid="proxy-section">
      <p className="hint">{t("proxy.hint")}</p>
      <p className="hint">{t("proxy.failClosedHint")}</p>
      {status.enabled && <p className="hint">{t("proxy.callsDisabledHint")}</p>}
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      <ul className="proxy-list">
        {proxies.map((p) => (
          <li key={p.id} className={"proxy-row" + (isActive(p) ? " active" : "")} data-testid="proxy-row">
            <div className="proxy-row-head">
              <div className="proxy-row-text">
                <strong>{p.label}</strong>
                <span className="hint">
                  {(p.kind === "socks5" ? "SOCKS5" : "HTTP CONNECT") + " · " + p.host + ":" + p.port}
                  {p.username ? " · " + p.username : ""}
                  {p.has_password ? " · " + t("proxy.withPassword") : ""}
                </span>
                {isActive(p) && <span className={"proxy-chip " + status.health}>{status.health === "down" ? t("proxy.chipDown") : t("proxy.chipActive")}</span>}
              </div>
              <label className="halvo-switch" title={t("proxy.useProxy")}>
                <input type="checkbox" role="switch" aria-label={t("proxy.useProxy")} checked={isActive(p)} disabled={running} onChange={(e) => void toggle(p, e.target.checked)} />
                <span className="halvo-switch-track" aria-hidden="true" />
              </label>
            </div>
            {check?.target === p.id && <p className={checkClass(check)}>{checkLine(check)}</p>}
            <div className="button-row proxy-row-actions">
              <button type="button" disabled={running} onClick={() => void runCheck(p.id, () => api.testProxy<CheckResult>(p.id, null))}>
                {t("proxy.check")}
              </button>
              <button type="button" onClick={() => open(formFromProxy(p))}>
                {t("proxy.edit")}
              </button>
              <button type="button" className="danger" onClick={() => void remove(p)}>
                {t("proxy.remove")}
              </button>
            </div>
          </li>
        ))}
      </ul>
      {form ? (
        <form className="proxy-form" data-testid="proxy-form" onSubmit={(e) => { e.preventDefault(); void save(); }}>
          <h3>{form.id ? t("proxy.editTitle") : t("proxy.addTitle")}</h3>
          <label>
            {t("proxy.address")}
            <input value={form.host} placeholder={t("proxy.addressPlaceholder")} autoComplete="off" onChange={(e) => {
                const value = e.target.value;
                setForm(withHost(form, value));
                // A pasted line is split into its fields at once; a typed one when the field is left.
                if ((e.nativeEvent as InputEvent).inputType === "insertFromPaste") {
                  void readLine(value);
                }
              }}
              onBlur={(e) => void readLine(e.target.value)}
            />
          </label>
          <p className="hint">{t("proxy.addressHint")}</p>
          <label>
            {t("proxy.port")}
            <input value={form.port} inputMode="numeric" onChange={(e) => setForm({ ...form, port: portText(e.target.value) })} />
          </label>
          <label>
            {t("proxy.kind")}
            <select value={form.kind} onChange={(e) => setForm({ ...form, kind: e.target.value === "http_connect" ? "http_connect" : "socks5" })}>
              <option value="socks5">SOCKS5</option>
              <option value="http_connect">HTTP CONNECT</option>
            </select>
          </label>
          <label>
            {t("proxy.label")}
            <input value={form.label} placeholder={t("proxy.labelPlaceholder")} onChange={(e) => setForm(withLabel(form, e.target.value))} />
          </label>
          <label>
            {t("proxy.username")}
            <input value={form.username} autoComplete="off" onChange={(e) => setForm({ ...form, username: e.target.value })} />
          </label>
          <label>
            {t("proxy.password")}
            <input type="password" value={form.password} autoComplete="new-password" placeholder={form.hadPassword ? t("proxy.passwordKeep") : undefined} onChange={(e) => setForm({ ...form, password: e.target.value })} />
          </label>
          {form.hadPassword && <p className="hint">{t("proxy.passwordKeepHint")}</p>}
          {check?.target === "form" && <p className={checkClass(check)}>{checkLine(check)}</p>}
          {formError && (
            <p className="error" role="alert">
              {formError}
            </p>
          )}
          <div className="button-row">
            <button type="submit" className="primary" disabled={!canSave(form)}>
              {t("common.save")}
            </button>
            <button type="button" disabled={!canSave(form) || running} onClick={() => void runCheck("form", () => api.testProxy<CheckResult>(null, proxyInput(form)))}>
              {t("proxy.check")}
            </button>
            <button type="button" onClick={() => setForm(null)}>
              {t("common.cancel")}
            </button>
          </div>
        </form>
      ) : (
        <div className="proxy-add-row">
          <button type="button" className="primary" onClick={() => open(newProxyForm())}>
            {t("proxy.add")}
          </button>
        </div>
      )}
    </section>
  );
}
