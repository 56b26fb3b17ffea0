// @vitest-environment jsdom
// The proxy section over a scripted backend: a pasted line fills the form and the save sends
// the input, a stored password is never shown and an untouched field keeps it, the switch
// enables only through enable_proxy and shows a failed check, a call in progress has its own
// refusal text, and a removal drops the row.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { type Reply, useTransport } from "../api/transport";
import { LocaleProvider } from "../app/LocaleProvider";
import { ProxySection } from "../screens/settings/ProxySection";
import { ok, until } from "./scriptedShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const STORED = { id: "p1", label: "Office", kind: "socks5", host: "10.0.0.2", port: 1080, username: "bob", has_password: true };

let host: HTMLDivElement;
let root: Root;
let sent: [string, unknown][];
let replies: Record<string, Reply>;
let list: unknown[];

const args = (cmd: string) => sent.filter(([c]) => c === cmd).map(([, a]) => a);
const button = (label: string) => [...host.querySelectorAll("button")].find((b) => b.textContent?.trim() === label) as HTMLButtonElement;
const field = (label: string) =>
  [...host.querySelectorAll("label")].find((l) => l.textContent?.startsWith(label))!.querySelector("input, select") as HTMLInputElement;

async function type(el: HTMLInputElement, value: string) {
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    setter.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

function answer(cmd: string): Reply {
  if (cmd in replies) {
    return replies[cmd];
  }
  switch (cmd) {
    case "list_proxies":
      return ok(list);
    case "get_proxy_status":
      return ok({ enabled: false, active_id: null, health: "off", outage_id: 0 });
    default:
      return ok(null);
  }
}

async function mount() {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root.render(createElement(LocaleProvider, null, createElement(ProxySection))));
  await until("the list loaded", () => args("list_proxies").length > 0);
}

beforeEach(() => {
  sent = [];
  replies = {};
  list = [];
  useTransport({
    call: (cmd, a) => {
      sent.push([cmd, a]);
      return Promise.resolve(answer(cmd));
    },
    reconnect: async () => {},
    insideShell: false,
  });
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("the proxy section", () => {
  it("reads a pasted line into the form and saves the input it makes", async () => {
    await mount();
    await act(async () => button("Add proxy").click());
    replies.parse_proxy_line = ok({ label: "proxy.example", kind: "http_connect", host: "proxy.example", port: 3128, username: "al", password: "pw" });
    const address = field("Address");
    await type(address, "http://al:pw@proxy.example:3128");
    await act(async () => address.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    await until("the line read", () => field("Address").value === "proxy.example");
    expect(args("parse_proxy_line")).toEqual([{ text: "http://al:pw@proxy.example:3128" }]);
    expect(field("Port").value).toBe("3128");
    list = [{ ...STORED, id: "p2", label: "proxy.example", host: "proxy.example", port: 3128, kind: "http_connect", username: "al" }];
    replies.add_proxy = ok(list);
    await act(async () => button("Save").click());
    await until("saved", () => args("add_proxy").length === 1);
    expect(args("add_proxy")[0]).toEqual({
      input: { label: "proxy.example", kind: "http_connect", host: "proxy.example", port: 3128, username: "al", password: "pw" },
    });
  });

  it("never shows a stored password and keeps it when the field is left empty", async () => {
    list = [STORED];
    await mount();
    await until("the row", () => host.querySelector("[data-testid=proxy-row]") !== null);
    expect(host.querySelector("[data-testid=proxy-row]")!.textContent).toContain("SOCKS5 · 10.0.0.2:1080 · bob · with password");
    await act(async () => button("Edit").click());
    expect(field("Password").value).toBe("");
    replies.update_proxy = ok([STORED]);
    await act(async () => button("Save").click());
    await until("updated", () => args("update_proxy").length === 1);
    expect(args("update_proxy")[0]).toMatchObject({ proxyId: "p1", input: { password: null, username: "bob" } });
  });

  it("switches a proxy on only through enable_proxy and shows a failed check", async () => {
    list = [STORED];
    await mount();
    await until("the row", () => host.querySelector("[data-testid=proxy-row]") !== null);
    replies.enable_proxy = ok({ test: { ok: false, latency_ms: null, error_code: "proxy_auth_failed" }, status: { enabled: false } });
    const toggle = host.querySelector("input[role=switch]") as HTMLInputElement;
    await act(async () => toggle.click());
    await until("the check shown", () => host.querySelector(".proxy-check-bad") !== null);
    expect(args("enable_proxy")).toEqual([{ proxyId: "p1" }]);
    expect(host.querySelector(".proxy-check-bad")!.textContent).toBe("The proxy rejected the username or password.");
    expect((host.querySelector("input[role=switch]") as HTMLInputElement).checked).toBe(false);
  });

  it("says a call blocks the change, and drops a removed row", async () => {
    list = [STORED];
    replies.get_proxy_status = ok({ enabled: true, active_id: "p1", health: "down", outage_id: 1 });
    await mount();
    await until("the active row", () => host.querySelector(".proxy-row.active") !== null);
    expect(host.querySelector(".proxy-chip")!.textContent).toBe("Down");
    replies.disable_proxy = { ok: false, error: { code: "already_in_call", message: "already in call" } } as Reply;
    await act(async () => (host.querySelector("input[role=switch]") as HTMLInputElement).click());
    await until("the refusal", () => host.querySelector("[role=alert]") !== null);
    expect(host.querySelector("[role=alert]")!.textContent).toContain("End the call and try again.");
    replies.remove_proxy = ok([]);
    await act(async () => button("Remove").click());
    await until("the row gone", () => host.querySelector("[data-testid=proxy-row]") === null);
  });
});
