// @vitest-environment jsdom
// The proxy's marks in the main layout: the outage dialog once per outage id, its way to the
// network settings, and the indicator that replaces the presence dot while a proxy is on.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useTransport } from "../api/transport";
import { AppShell } from "../app/AppShell";
import { LocaleProvider } from "../app/LocaleProvider";
import type { ProxyState } from "../app/types";
import { outageToShow, PROXY_TIP_MS } from "../screens/main/ProxyOutage";
import { muteAudio, ok, unlockedAnswer, until, windowWidth } from "./scriptedShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root | undefined;
let proxy: ProxyState | null;

const modal = () => host.querySelector("[data-testid=proxy-down-modal]");
const button = (label: string) => [...host.querySelectorAll("button")].find((b) => b.textContent?.trim() === label) as HTMLButtonElement;

describe("which outage the dialog shows", () => {
  it.each<[string, ProxyState | null, string | null, string | null]>([
    ["no proxy", null, null, null],
    ["a working proxy", { enabled: true, health: "online", outage_id: 3 }, null, null],
    ["a proxy that is down", { enabled: true, health: "down", outage_id: 3 }, null, "3"],
    ["the dismissed outage", { enabled: true, health: "down", outage_id: 3 }, "3", null],
    ["a new outage after a dismissed one", { enabled: true, health: "down", outage_id: 4 }, "3", "4"],
    ["proxies off", { enabled: false, health: "down", outage_id: 3 }, null, null],
  ])("%s", (_name, state, dismissed, shown) => {
    expect(outageToShow(state, dismissed)).toBe(shown);
  });
});

beforeEach(() => {
  proxy = { enabled: true, active_id: "p1", health: "down", outage_id: 1 };
  muteAudio();
  windowWidth(false);
  useTransport({
    call: (cmd) => {
      if (cmd === "get_app_status") {
        return Promise.resolve(ok({ initialized: true, locked: false, p2p_node_status: "running", connected_peers: 0, proxy }));
      }
      if (cmd === "list_proxies") {
        return Promise.resolve(ok([]));
      }
      if (cmd === "get_proxy_status") {
        return Promise.resolve(ok(proxy));
      }
      return Promise.resolve(unlockedAnswer(cmd, { contacts: [], chats: [] }));
    },
    reconnect: async () => {},
    insideShell: false,
  });
});
afterEach(() => {
  vi.useRealTimers();
  if (root) {
    const mounted = root;
    act(() => mounted.unmount());
    host.remove();
    root = undefined;
  }
});

async function mount() {
  host = document.createElement("div");
  document.body.append(host);
  const created = createRoot(host);
  root = created;
  await act(async () => created.render(createElement(LocaleProvider, null, createElement(AppShell))));
  await until("the main layout", () => host.querySelector("[data-testid=main-layout]") !== null);
}

describe("the main layout with a proxy", () => {
  it("shows the outage dialog, which leads to the network settings", async () => {
    await mount();
    await until("the dialog", () => modal() !== null);
    expect(modal()!.textContent).toContain("The proxy is down");
    await act(async () => button("Open proxy settings").click());
    expect(modal()).toBeNull();
    expect(host.querySelector("[data-testid=settings-network]")).not.toBeNull();
  });

  it("stays closed once dismissed", async () => {
    await mount();
    await until("the dialog", () => modal() !== null);
    await act(async () => button("Close").click());
    expect(modal()).toBeNull();
  });

  it("puts the proxy indicator where the presence dot was, with a bubble on click", async () => {
    proxy = { enabled: true, active_id: "p1", health: "online", outage_id: 0 };
    await mount();
    const indicator = host.querySelector("[data-testid=proxy-indicator]") as HTMLElement;
    expect(indicator).not.toBeNull();
    expect(indicator.getAttribute("title")).toBe("Proxy on");
    expect(host.querySelector(".profile-tile .presence-dot")).toBeNull();
    vi.useFakeTimers();
    await act(async () => indicator.click());
    expect(host.querySelector(".proxy-tip")?.textContent).toBe("Proxy on");
    expect(host.querySelector("[data-testid=settings-profile]")).toBeNull();
    await act(async () => vi.advanceTimersByTime(PROXY_TIP_MS));
    expect(host.querySelector(".proxy-tip")).toBeNull();
  });
});
