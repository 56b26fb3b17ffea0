// The proxy section's rules without drawing: the input a form sends (label, password kept or
// replaced), the port filter and range, which typed addresses are proxy lines, a parsed line
// filling the form, and the text of each check outcome and refusal.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { type Catalogue, flatten } from "../i18n/catalog";
import {
  ERROR_KEYS,
  actionErrorText,
  applyParsedLine,
  canSave,
  checkText,
  formFromProxy,
  looksLikeProxyLine,
  newProxyForm,
  withHost,
  withLabel,
  portText,
  proxyInput,
} from "../screens/settings/proxyModel";

const t = (key: string, vars?: Record<string, string | number>) => (vars ? key + JSON.stringify(vars) : key);

describe("the proxy form", () => {
  it.each([
    ["an empty label is the host", { label: "  ", host: " h.example " }, { label: "h.example", host: "h.example" }],
    ["a typed password is sent as typed", { host: "h", password: " " }, { password: " " }],
    ["an untouched password of a stored proxy is null (kept)", { id: "p", host: "h", hadPassword: true }, { password: null }],
    ["an empty user name is null", { host: "h", username: "  " }, { username: null }],
  ])("%s", (_name, change, expected) => {
    expect(proxyInput({ ...newProxyForm(), ...change })).toMatchObject(expected);
  });

  it.each([
    ["1080", "1080"],
    ["10a80", "1080"],
    ["6553599", "65535"],
    ["-1", "1"],
  ])("the port field turns %s into %s", (typed, kept) => {
    expect(portText(typed)).toBe(kept);
  });

  it.each([
    ["h", "1080", true],
    ["  ", "1080", false],
    ["h", "0", false],
    ["h", "65536", false],
    ["h", "", false],
  ])("host %j with port %j can be saved: %s", (host, port, can) => {
    expect(canSave({ ...newProxyForm(), host, port })).toBe(can);
  });

  it("edits a stored proxy without showing its password", () => {
    const form = formFromProxy({ id: "p", label: "L", kind: "http_connect", host: "h", port: 3128, username: "u", has_password: true });
    expect(form).toMatchObject({ id: "p", kind: "http_connect", port: "3128", username: "u", password: "", hadPassword: true });
  });
});

describe("a pasted proxy line", () => {
  it.each([
    ["socks5://h:1080", true],
    ["user@h", true],
    ["h:1080", true],
    ["proxy.example", false],
  ])("%s is read as a line: %s", (text, line) => {
    expect(looksLikeProxyLine(text)).toBe(line);
  });

  it("fills the form, keeping a typed label and a password the line lacks", () => {
    const form = { ...withLabel(newProxyForm(), "Mine"), password: "typed" };
    expect(applyParsedLine(form, { label: "h", kind: "http_connect", host: "h", port: 8080, username: "u", password: null })).toMatchObject({
      label: "Mine",
      kind: "http_connect",
      host: "h",
      port: "8080",
      username: "u",
      password: "typed",
    });
  });
});

describe("the name follows the address until it is written", () => {
  const line = { label: "proxy.example:1080", kind: "socks5" as const, host: "proxy.example", port: 1080 };
  it("follows the typed address, then a pasted line, then stops once written", () => {
    let form = withHost(newProxyForm(), "first.example");
    expect(form.label).toBe("first.example");
    form = withHost(form, "second.example");
    expect(form.label).toBe("second.example");
    form = applyParsedLine(form, line);
    expect(form.label).toBe("proxy.example:1080");
    form = withLabel(form, "Office");
    expect(withHost(form, "third.example").label).toBe("Office");
    expect(applyParsedLine(form, line).label).toBe("Office");
    // Emptied, the name follows the address again.
    form = withLabel(withHost(form, "third.example"), "");
    expect(form.label).toBe("third.example");
    expect(withHost(form, "fourth.example").label).toBe("fourth.example");
  });
  it("keeps a stored proxy's own name; one that is just its host follows the address", () => {
    const named = formFromProxy({ id: "p", label: "Office", kind: "socks5", host: "h", port: 1, has_password: false });
    expect(withHost(named, "other").label).toBe("Office");
    const unnamed = formFromProxy({ id: "p", label: "h", kind: "socks5", host: "h", port: 1, has_password: false });
    expect(withHost(unnamed, "other").label).toBe("other");
  });
});

describe("check and refusal texts", () => {
  it.each([
    [{ ok: true, latency_ms: null }, "proxy.checkOk"],
    [{ ok: true, latency_ms: 42 }, 'proxy.checkOkPing{"ms":42}'],
    [{ ok: false, error_code: "proxy_unreachable" }, "proxy.errUnreachable"],
    [{ ok: false, error_code: "proxy_host_not_found" }, "proxy.errHostNotFound"],
    [{ ok: false, error_code: "proxy_auth_failed" }, "proxy.errAuth"],
    [{ ok: false, error_code: "proxy_connect_denied" }, "proxy.errDenied"],
    [{ ok: false, error_code: "proxy_timeout" }, "proxy.errTimeout"],
    [{ ok: false, error_code: "target_tls_failed" }, "proxy.errTargetTls"],
    [{ ok: false, error_code: "no_test_target" }, "proxy.errNoTarget"],
    [{ ok: false, error_code: "proxy_protocol_error" }, "proxy.errProtocol"],
    [{ ok: false, error_code: "something_new" }, "proxy.errProtocol"],
  ])("%j reads %s", (result, text) => {
    expect(checkText(t, result)).toBe(text);
  });

  it.each([
    [{ code: "already_in_call", message: "already in call" }, "proxy.busyCall"],
    [new Error("page fault"), "page fault"],
    [{ code: "internal", message: "x" }, "proxy.errProtocol"],
  ])("refusal %j reads %s", (e, text) => {
    expect(actionErrorText(t, e)).toBe(text);
  });
});

// Every code the backend's proxy check can answer with (its table in src/api/proxy_probe.h) has
// its own sentence in every language bundle, so none reads as "an unexpected answer".
describe("the backend's proxy check codes", () => {
  const source = process.env.HALVO_SOURCE_DIR ?? join(__dirname, "..", "..", "..");
  const header = readFileSync(join(source, "src", "api", "proxy_probe.h"), "utf8");
  const codes = [...header.matchAll(/inline constexpr std::string_view k\w+ = "(\w+)";/g)].map((m) => m[1]);
  const bundles = readdirSync(join(__dirname, "..", "i18n"))
    .filter((f) => f.endsWith(".json"))
    .map((f) => [f, flatten(JSON.parse(readFileSync(join(__dirname, "..", "i18n", f), "utf8")) as Catalogue)] as const);

  it("reads the whole table", () => {
    expect(codes).toContain("proxy_host_not_found");
    expect(codes.length).toBeGreaterThanOrEqual(8);
  });

  it.each(bundles)("%s has a sentence for each", (file, keys) => {
    for (const code of codes) {
      const key = ERROR_KEYS[code];
      expect(key, code).toBeDefined();
      const text = keys.get(key);
      expect(typeof text === "string" && text.length > 0, file + " " + key).toBe(true);
    }
  });

  it("maps no code the backend lacks", () => {
    for (const code of Object.keys(ERROR_KEYS)) {
      expect(codes, code).toContain(code);
    }
  });
});
