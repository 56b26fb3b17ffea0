// The command client: its table against the backend's command table, the argument objects it
// sends, answers and rejections passed through unchanged, events by name, and a program that
// goes away.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { api, argumentObject, camelName } from "../api/commands";
import { COMMANDS, DIRECT_COMMANDS } from "../api/commandTable";
import { EVENTS, subscribe } from "../api/events";
import { CONNECTION_LOST, onConnectionLost, reconnect, socketTransport, useTransport } from "../api/transport";

const source = process.env.HALVO_SOURCE_DIR ?? join(__dirname, "..", "..", "..");

function registeredNames(): string[] {
  const table = readFileSync(join(source, "src/api/registry/command_table.cpp"), "utf8");
  return [...table.matchAll(/\{"([a-z_]+)",\s*(?:Sync|Async),/g)].map((m) => m[1]);
}

function uiCommandNames(): string[] {
  const header = readFileSync(join(source, "tests/api/ui_commands.h"), "utf8");
  return [...header.matchAll(/\{"([a-z_]+)", CommandKind::/g)].map((m) => m[1]);
}

describe("the command table", () => {
  const client = new Set<string>([...Object.keys(COMMANDS), ...DIRECT_COMMANDS]);

  it("reaches every command the backend registers, under the same name", () => {
    const registered = registeredNames();
    expect(registered.length).toBeGreaterThanOrEqual(20);
    // The page never calls this one; it is a diagnostic of the backend.
    const notCalled = new Set(["list_pending_outbox_per_peer"]);
    for (const name of registered) {
      expect(client.has(name) || notCalled.has(name), name + " is registered but the page cannot call it").toBe(true);
    }
  });

  it("names only commands of the program", () => {
    const ui = new Set(uiCommandNames());
    expect(ui.size).toBe(189);
    for (const name of client) {
      expect(ui.has(name), name + " is not a command of the program").toBe(true);
    }
    expect(Object.keys(COMMANDS)).toHaveLength(184);
  });

  it("names each method in lower camel case", () => {
    expect(camelName("list_call_log")).toBe("listCallLog");
    expect(camelName("request_bootstrap_catalog_from_connected_peers")).toBe(
      "requestBootstrapCatalogFromConnectedPeers",
    );
    expect(typeof api.getUiPrefs).toBe("function");
    expect(Object.keys(api)).toHaveLength(184);
  });
});

describe("argument objects", () => {
  const cases: [string, unknown[], unknown][] = [
    ["get_app_status", [], undefined],
    ["list_call_log", ["c1"], { chatId: "c1", limit: 50 }],
    ["list_call_log", ["c1", 10], { chatId: "c1", limit: 10 }],
    ["add_contact", ["inv", "Bob"], { inviteString: "inv", displayName: "Bob", source: "pasted" }],
    ["add_contact", ["inv", "Bob", "qr_scan"], { inviteString: "inv", displayName: "Bob", source: "qr_scan" }],
    ["send_message", ["c1", "hi"], { chatId: "c1", text: "hi", quotedMessageId: null }],
    ["unlock_local_profile", ["p", "pw"], { profileId: "p", masterPassword: "pw" }],
    [
      "send_call_ice_candidate",
      ["call", "cand"],
      { callId: "call", candidate: "cand", sdpMid: null, sdpMLineIndex: null },
    ],
  ];
  it.each(cases)("%s %j", (command, values, want) => {
    expect(argumentObject(COMMANDS[command as keyof typeof COMMANDS], values)).toEqual(want);
  });
});

// A WebSocket stand-in: records what the page sends and lets the test answer or close.
class FakeSocket extends EventTarget {
  sent: { id: number; cmd: string; args: unknown }[] = [];
  readyState = 0;
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  open() {
    this.readyState = 1;
    this.dispatchEvent(new Event("open"));
  }
  receive(data: unknown) {
    this.dispatchEvent(new MessageEvent("message", { data: JSON.stringify(data) }));
  }
  close() {
    this.readyState = 3;
    this.dispatchEvent(new Event("close"));
  }
}

describe("the socket client", () => {
  let sockets: FakeSocket[];
  beforeEach(() => {
    sockets = [];
    useTransport(
      socketTransport(() => {
        const socket = new FakeSocket();
        sockets.push(socket);
        return socket as unknown as WebSocket;
      }),
    );
  });
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

  it("resolves with the value and rejects with the backend's error unchanged", async () => {
    sockets[0].open();
    const answered = api.getUiLocale();
    const refused = api.unlockProfile("wrong");
    const refusedText = api.setUiPrefs({});
    await flush();
    const [a, b, c] = sockets[0].sent;
    expect(a).toEqual({ id: a.id, cmd: "get_ui_locale", args: {} });
    expect(b.args).toEqual({ masterPassword: "wrong" });
    sockets[0].receive({ id: b.id, ok: false, error: { code: "wrong_password", message: "wrong password" } });
    sockets[0].receive({ id: a.id, ok: true, value: "de" });
    sockets[0].receive({ id: c.id, ok: false, error: "invalid args `prefs` for command `set_ui_prefs`: ..." });
    await expect(answered).resolves.toBe("de");
    await expect(refused).rejects.toEqual({ code: "wrong_password", message: "wrong password" });
    await expect(refusedText).rejects.toMatch(/^invalid args `prefs`/);
  });

  it("hands events to their subscribers by name until they unsubscribe", async () => {
    sockets[0].open();
    const seen: unknown[] = [];
    const off = subscribe("inbox-changed", (payload) => seen.push(payload));
    const other = vi.fn();
    subscribe("outbox-changed", other);
    sockets[0].receive({ event: "inbox-changed", payload: { chatId: "c1" } });
    off();
    sockets[0].receive({ event: "inbox-changed", payload: { chatId: "c2" } });
    expect(seen).toEqual([{ chatId: "c1" }]);
    expect(other).not.toHaveBeenCalled();
    expect(EVENTS).toHaveLength(15);
  });

  it("rejects waiting and later calls when the program goes away, and reconnects", async () => {
    sockets[0].open();
    const lost = vi.fn();
    const off = onConnectionLost(lost);
    const waiting = api.getAppStatus();
    await flush();
    sockets[0].close();
    await expect(waiting).rejects.toBe(CONNECTION_LOST);
    await expect(api.getAppStatus()).rejects.toBe(CONNECTION_LOST);
    expect(lost).toHaveBeenCalledTimes(1);

    const again = reconnect();
    expect(sockets).toHaveLength(2);
    sockets[1].open();
    await again;
    const call = api.getVersionInfo();
    await flush();
    sockets[1].receive({ id: sockets[1].sent[0].id, ok: true, value: { app_version: "1.26.60" } });
    await expect(call).resolves.toEqual({ app_version: "1.26.60" });
    off();
  });

  it("sends in the caller's task once open, and keeps the call order across the opening", async () => {
    const sent = () => sockets[0].sent.map((m) => m.cmd);
    void api.getAppStatus();
    void api.getUiLocale();
    // A call made while the socket opens, before the calls that waited for it have gone out.
    sockets[0].addEventListener("open", () => void api.getVersionInfo());
    sockets[0].open();
    expect(sent()).toEqual([]);
    await flush();
    expect(sent()).toEqual(["get_app_status", "get_ui_locale", "get_version_info"]);
    void api.listChats();
    expect(sent()).toEqual(["get_app_status", "get_ui_locale", "get_version_info", "list_chats"]);
  });

  it("fails at once when the socket never opens", async () => {
    const call = api.getAppStatus();
    sockets[0].dispatchEvent(new Event("error"));
    await expect(call).rejects.toBe(CONNECTION_LOST);
  });
});
