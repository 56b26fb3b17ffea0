// What the proxy section computes without drawing: the form's values and the input it sends,
// when a typed address is a pasted proxy line, the port field's filter, and the texts of check
// results and refusals.

export type ProxyKind = "socks5" | "http_connect";

export type StoredProxy = {
  id: string;
  label: string;
  kind: ProxyKind | string;
  host: string;
  port: number;
  username?: string | null;
  has_password: boolean;
};

export type ProxyForm = {
  id?: string;
  label: string;
  kind: ProxyKind;
  host: string;
  port: string;
  username: string;
  password: string;
  hadPassword: boolean;
  // Whether the person wrote the name: until then it follows the address.
  labelEdited: boolean;
};

export type ProxyInput = {
  label: string;
  kind: ProxyKind;
  host: string;
  port: number;
  username: string | null;
  password: string | null;
};

export type CheckResult = { ok: boolean; latency_ms?: number | null; error_code?: string | null };

export type ProxyStatus = { enabled: boolean; active_id?: string | null; health: string; outage_id?: number };

export const newProxyForm = (): ProxyForm => ({
  label: "",
  kind: "socks5",
  host: "",
  port: "1080",
  username: "",
  password: "",
  hadPassword: false,
  labelEdited: false,
});

export function formFromProxy(p: StoredProxy): ProxyForm {
  return {
    id: p.id,
    label: p.label,
    kind: p.kind === "http_connect" ? "http_connect" : "socks5",
    host: p.host,
    port: String(p.port),
    username: p.username ?? "",
    password: "",
    hadPassword: p.has_password,
    labelEdited: p.label.trim() !== "" && p.label !== p.host,
  };
}

// The form after the address field changed: a name nobody wrote follows the address.
export function withHost(f: ProxyForm, host: string): ProxyForm {
  return { ...f, host, label: f.labelEdited ? f.label : host.trim() };
}

// The form after the name field changed; emptied, the name follows the address again.
export function withLabel(f: ProxyForm, label: string): ProxyForm {
  return label.trim() === "" ? { ...f, label: f.host.trim(), labelEdited: false } : { ...f, label, labelEdited: true };
}

// The port field keeps digits only, five at most.
export const portText = (typed: string): string => typed.replace(/\D/g, "").slice(0, 5);

export function portNumber(text: string): number | null {
  if (!/^\d{1,5}$/.test(text)) {
    return null;
  }
  const n = Number(text);
  return n >= 1 && n <= 65535 ? n : null;
}

export const canSave = (f: ProxyForm): boolean => f.host.trim() !== "" && portNumber(f.port) !== null;

// The input sent to add_proxy, update_proxy and test_proxy. An empty label is the host; an
// untouched password of a proxy that has one is null, which keeps the stored password.
export function proxyInput(f: ProxyForm): ProxyInput {
  const host = f.host.trim();
  const label = f.label.trim() || host;
  const username = f.username.trim();
  const password = f.password === "" ? null : f.password;
  return { label, kind: f.kind, host, port: portNumber(f.port) ?? 0, username: username === "" ? null : username, password };
}

// Whether the address field holds a proxy line to read with parse_proxy_line.
export function looksLikeProxyLine(text: string): boolean {
  const t = text.trim();
  return t.includes("://") || t.includes("@") || /:\d+$/.test(t);
}

export type ParsedLine = { label: string; kind: ProxyKind; host: string; port: number; username?: string | null; password?: string | null };

// The form after a parsed line: the line's name unless the person wrote one, the password kept
// when the line has none.
export function applyParsedLine(f: ProxyForm, parsed: ParsedLine): ProxyForm {
  return {
    ...f,
    label: f.labelEdited ? f.label : parsed.label,
    kind: parsed.kind === "http_connect" ? "http_connect" : "socks5",
    host: parsed.host,
    port: String(parsed.port),
    username: parsed.username ?? "",
    password: parsed.password ?? f.password,
  };
}

// The sentence of each code a proxy check can answer with; a code not listed reads as an
// unexpected answer.
export const ERROR_KEYS: Readonly<Record<string, string>> = {
  proxy_unreachable: "proxy.errUnreachable",
  proxy_host_not_found: "proxy.errHostNotFound",
  proxy_auth_failed: "proxy.errAuth",
  proxy_connect_denied: "proxy.errDenied",
  proxy_timeout: "proxy.errTimeout",
  target_tls_failed: "proxy.errTargetTls",
  no_test_target: "proxy.errNoTarget",
  proxy_protocol_error: "proxy.errProtocol",
};

type T = (key: string, vars?: Record<string, string | number>) => string;

export function checkText(t: T, result: CheckResult): string {
  if (result.ok) {
    return result.latency_ms == null ? t("proxy.checkOk") : t("proxy.checkOkPing", { ms: result.latency_ms });
  }
  return t(ERROR_KEYS[result.error_code ?? ""] ?? "proxy.errProtocol");
}

// A refused proxy action: a call in progress has its own text; an error of the page itself
// keeps its message; every other refusal reads as an unexpected answer.
export function actionErrorText(t: T, e: unknown): string {
  if (e && typeof e === "object" && (e as { code?: string }).code === "already_in_call") {
    return t("proxy.busyCall");
  }
  if (e instanceof Error && e.message) {
    return e.message;
  }
  return t("proxy.errProtocol");
}

// A save refused by the backend reads as invalid settings, with the fault the backend named
// for a pasted line when it gave one.
export function saveErrorText(t: T, e: unknown): string {
  if (e instanceof Error && e.message) {
    return e.message;
  }
  return t("proxy.invalidSettings");
}
