// @vitest-environment jsdom
// The network view's own tools over a scripted backend: the catalogue through the program's
// save and open dialogs (the browser's download and file picker are walked by the chromium e2e),
// one peer's refusal as its line of the result, the all-peers answer without anyone asked; the
// passport panel's verified and refused forms with what each shows; the manual connection
// sending the trimmed address and saying a refusal in the page's words; the summary line.
import { act, createElement } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { type Reply, useTransport } from "../api/transport";
import { CatalogueSection, catalogRecordCount } from "../screens/settings/CatalogueSection";
import { ManualConnectionSection } from "../screens/settings/ManualConnectionSection";
import { NetworkSummaryLine } from "../screens/settings/NetworkSummary";
import { NodePassportPanel, type NodePassportView, passportHost, shownText } from "../screens/settings/NodePassportPanel";
import { documentRoot, type DocumentRoot } from "./dom_harness";
import { ok, until } from "./scriptedShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const PEER = "12D3KooWPCPzjBzds7bMohNLnkV4ygow4md5EbVDZGDkfd11pnEt";
const refused = (code: string, message = code): Reply => ({ ok: false, error: { code, message } }) as Reply;

let page: DocumentRoot;
let sent: [string, unknown][];
let replies: Record<string, Reply>;

beforeEach(() => {
  sent = [];
  replies = {};
  useTransport({
    call: (cmd, args) => {
      sent.push([cmd, args]);
      return Promise.resolve(replies[cmd] ?? ok(null));
    },
    reconnect: async () => {},
    insideShell: true,
  });
  page = documentRoot();
});
afterEach(() => page.remove());

const byTestId = (id: string) => page.host.querySelector<HTMLElement>(`[data-testid=${id}]`);
const click = (el: Element | null) => act(async () => (el as HTMLElement).click());
const argsOf = (cmd: string) => sent.filter(([c]) => c === cmd).map(([, a]) => a);
async function type(value: string) {
  const el = page.host.querySelector("input")!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("pure parts", () => {
  it.each<[string, string, string]>([
    ["a URL with a port", "https://passport.example:8443/p.json", "passport.example:8443"],
    ["an IP literal", "https://192.0.2.1/p.json", "192.0.2.1"],
    ["no URL at all", "not a url", "not a url"],
  ])("the passport host of %s", (_what, url, host) => {
    expect(passportHost(url)).toBe(host);
  });

  it.each<[string, unknown, string]>([
    ["plain text", "Helper one", "Helper one"],
    ["a right-to-left override and an isolate", "a\u202Eb\u2067c\u2069", "abc"],
    ["zero-width and control characters", "a\u200bb\u0007c\ufeff", "abc"],
    ["no text at all", 7, ""],
  ])("an operator's text with %s is shown as its visible characters", (_what, text, shown) => {
    expect(shownText(text)).toBe(shown);
  });

  it.each<[string, string, number]>([
    ["a catalogue", JSON.stringify({ catalog: { records: [{}, {}, {}] } }), 3],
    ["no records member", JSON.stringify({ catalog: {} }), 0],
    ["no JSON", "{", 0],
  ])("the record count of %s", (_what, text, count) => {
    expect(catalogRecordCount(text)).toBe(count);
  });
});

describe("the node catalogue", () => {
  const merge = { accepted: 2, rejected: 1, merged: 0, inserted: 2, reasons: ["already_known"] };
  const mount = (peers: string[] = [], onMerged?: () => void) => page.render(createElement(CatalogueSection, { connectedPeerIds: peers, onMerged }));

  it("exports and imports through the save and open dialogs, and a merge reloads the nodes", async () => {
    let merges = 0;
    replies = {
      "shell:dialog_save": ok("/home/ann/catalog.json"),
      export_bootstrap_catalog: ok(7),
      "shell:dialog_open": ok("/home/ann/from-bob.json"),
      import_bootstrap_catalog: ok(merge),
    };
    await mount([], () => merges++);
    await click(byTestId("catalog-export"));
    await until("the export", () => byTestId("catalog-result")?.textContent === "Exported 7 records.");
    expect(argsOf("export_bootstrap_catalog")).toEqual([{ path: "/home/ann/catalog.json" }]);
    expect(argsOf("serialize_bootstrap_catalog")).toEqual([]);
    await click(byTestId("catalog-import"));
    await until("the import", () => (byTestId("catalog-result")?.textContent ?? "").startsWith("Imported:"));
    expect(byTestId("catalog-result")!.textContent).toBe("Imported: accepted 2, rejected 1, inserted 2, merged 0.");
    expect(argsOf("import_bootstrap_catalog")).toEqual([{ path: "/home/ann/from-bob.json" }]);
    expect(merges).toBe(1);
  });

  it("a cancelled dialog does nothing", async () => {
    replies = { "shell:dialog_save": ok(null), "shell:dialog_open": ok(null) };
    await mount();
    await click(byTestId("catalog-export"));
    await click(byTestId("catalog-import"));
    await until("both dialogs", () => argsOf("shell:dialog_open").length === 1);
    expect(sent.map(([c]) => c)).toEqual(["shell:dialog_save", "shell:dialog_open"]);
    expect(byTestId("catalog-result")).toBeNull();
  });

  it("asks one connected peer, its refusal being that peer's line; all peers with nobody asked says so", async () => {
    replies = {
      request_bootstrap_catalog_from_peer: refused("peer_not_reachable", "peer not reachable"),
      request_bootstrap_catalog_from_connected_peers: ok([]),
    };
    await mount([PEER]);
    await click(page.host.querySelector(`[data-peer-id="${PEER}"]`));
    await until("the peer's line", () => !!byTestId("catalog-result")?.querySelector("li"));
    expect(argsOf("request_bootstrap_catalog_from_peer")).toEqual([{ peerId: PEER }]);
    expect(byTestId("catalog-result")!.querySelector("li")!.textContent).toBe("12D3KooWPCPzjB...Dkfd11pnEt: peer not reachable");
    await click(byTestId("catalog-ask-all"));
    await until("the answer", () => byTestId("catalog-result")?.textContent === "No connected peers.");
  });
});

describe("the passport panel", () => {
  const node = { id: "n1", peer_id: PEER, multiaddrs: [], trust_level: "learned_from_unverified_peer" };
  const passport: NodePassportView = {
    display_name: "Helper <b>one</b>",
    description: "Run by a \u202Ebulc\u200b",
    operator_kind: "community",
    visibility: "public",
    region: "eu-north",
    cluster: "c1",
    capacity_tier: "small",
    capabilities: ["relay", "mailbox"],
    stats_policy: "none",
    created_at: "2026-01-01T00:00:00Z",
    expires_at: "2099-01-01T00:00:00Z",
    from_cache: false,
  };
  const open = async () => {
    await page.render(createElement(NodePassportPanel, { node, url: "https://passport.example/n1.json" }));
    await click(byTestId("passport-show"));
  };

  it("warns where the fetch goes and fetches only when asked; a verified passport shows what the operator declares", async () => {
    replies = { fetch_node_passport: ok(passport) };
    await open();
    expect(byTestId("node-passport")!.textContent).toContain("The request goes to the operator's server (passport.example)");
    expect(argsOf("fetch_node_passport")).toEqual([]);
    await click(byTestId("passport-load"));
    await until("the passport", () => !!byTestId("passport-body"));
    expect(argsOf("fetch_node_passport")).toEqual([{ bootstrapNodeId: "n1" }]);
    const body = byTestId("passport-body")!;
    expect(byTestId("passport-status")!.textContent).toBe("Verified: signed with this node's own key.");
    expect(body.querySelector("b")).toBeNull();
    const facts = [...body.querySelectorAll("dd")].map((d) => d.textContent);
    expect(facts).toEqual(["community · public", "eu-north", "small", "relay, mailbox"]);
    expect(body.textContent).toContain("Helper <b>one</b>");
    expect(body.textContent).toContain("Declared by the operator, not checked.");
    // Without the override and the zero-width space the operator put in.
    expect(body.textContent).toContain("Run by a bulc" + "Declared");
    expect(body.textContent).toContain("Valid until ");
  });

  it("a refused passport is not verified, with the reason, and shows nothing the document says", async () => {
    replies = { fetch_node_passport: refused("node_passport_rejected", "node passport rejected: hash mismatch") };
    await open();
    await click(byTestId("passport-load"));
    await until("the refusal", () => !!byTestId("passport-status"));
    expect(byTestId("passport-status")!.textContent).toBe("Not verified: node passport rejected: hash mismatch");
    expect(byTestId("passport-body")).toBeNull();
  });
});

describe("the manual connection", () => {
  it("sends the trimmed address and says a refusal in the page's words", async () => {
    let connected = 0;
    await page.render(createElement(ManualConnectionSection, { onConnected: () => connected++ }));
    expect((byTestId("manual-connect") as HTMLButtonElement).disabled).toBe(true);
    await type("  /ip4/192.0.2.1/tcp/4001/p2p/" + PEER + " ");
    await click(byTestId("manual-connect"));
    await until("the dial", () => !!byTestId("manual-connect-result"));
    expect(argsOf("connect_peer")).toEqual([{ multiaddr: "/ip4/192.0.2.1/tcp/4001/p2p/" + PEER }]);
    expect(byTestId("manual-connect-result")!.textContent).toBe("Connecting to the address…");
    expect(connected).toBe(1);
    replies = { connect_peer: refused("invalid_bootstrap_node_address", "invalid bootstrap node address") };
    await type("/nonsense");
    await click(byTestId("manual-connect"));
    await until("the refusal", () => byTestId("manual-connect-result")?.className.includes("error") === true);
    expect(byTestId("manual-connect-result")!.textContent).toBe("The action failed.");
    expect(connected).toBe(1);
  });
});

describe("the summary line", () => {
  it("names the state, the counts and the last route", async () => {
    await page.render(
      createElement(NetworkSummaryLine, { summary: { connected: true, public_bootstrap_count: 4, private_bridge_count: 1, connected_peers: 2, last_successful_route: "seed-eu1" } }),
    );
    expect(byTestId("network-summary")!.textContent).toBe(
      " Connected · Public & user bootstrap entries: 4 · Private bridges: 1 · Connected peers: 2 · last route seed-eu1",
    );
  });
});
