// @vitest-environment jsdom
// The helper-node block of the network view: node labels, short peer ids, the groups and their
// count, the availability share, and over a scripted backend the probe and its preview, actions
// one at a time with their texts, and the node test's dialog.
import { act, createElement } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { type Reply, useTransport } from "../api/transport";
import { availabilityPercent, type BootstrapNode, BootstrapSection, nodeLabel, shortPeerId, shownNodeCount } from "../screens/settings/BootstrapSection";
import { documentRoot, type DocumentRoot } from "./dom_harness";
import { ok, until } from "./scriptedShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const node = (id: string, trust_level: string, multiaddrs: string[] = [], blocked_at: string | null = null): BootstrapNode => ({
  id,
  peer_id: "12D3KooW" + id.padEnd(44, "x"),
  multiaddrs,
  trust_level,
  blocked_at,
});

describe("node labels and ids", () => {
  it.each<[string, string[], string]>([
    ["an IPv4 address with its TCP port", ["/ip4/192.0.2.1/tcp/4001/p2p/X"], "192.0.2.1:4001"],
    ["the IPv6 loopback with a UDP port", ["/ip6/::1/udp/4001/quic-v1"], "::1:4001"],
    ["a DNS name without a port", ["/dns4/helper.example"], "helper.example"],
    ["the first address naming a host", ["/p2p/X", "/dns/b.example/tcp/443/wss"], "b.example:443"],
    ["no host at all: the short peer id", ["/p2p-circuit"], "12D3KooWn1...xxxxxxxx"],
  ])("%s", (_what, addrs, label) => {
    expect(nodeLabel(node("n1", "user_added", addrs))).toBe(label);
  });

  it.each<[string, number, number, string]>([
    ["a".repeat(21), 10, 8, "a".repeat(21)],
    ["a".repeat(22), 10, 8, "aaaaaaaaaa...aaaaaaaa"],
  ])("a peer id of %s characters", (id, head, tail, shown) => {
    expect(shortPeerId(id, head, tail)).toBe(shown);
  });
});

describe("groups and availability", () => {
  it("counts a node once per group it is in, and not the official ones", () => {
    const nodes = [node("o", "official"), node("u", "user_added"), node("ub", "user_added", [], "2026-01-01"), node("p", "private_bridge"), node("b", "blocked")];
    expect(shownNodeCount(nodes)).toBe(5);
    expect(shownNodeCount([])).toBe(0);
  });

  it("gives the share of the counted nodes that are connected", () => {
    const nodes = [node("o", "official_seed"), node("u", "user_added"), node("x", "user_added", [], "2026-01-01"), node("l", "local_mdns_learned")];
    expect(availabilityPercent(nodes, [nodes[0].peer_id])).toBe(50);
    expect(availabilityPercent(nodes, [nodes[2].peer_id, nodes[3].peer_id])).toBe(0);
    expect(availabilityPercent([node("l", "local_mdns_learned")], [])).toBeNull();
  });
});

let page: DocumentRoot;
let sent: [string, unknown][];
let replies: Record<string, Reply | (() => Promise<Reply>)>;
let stored: BootstrapNode[];

const refused = (code: string): Reply => ({ ok: false, error: { code, message: code } }) as Reply;
const button = (label: string) => [...page.host.querySelectorAll("button")].find((b) => b.textContent?.trim() === label) as HTMLButtonElement;
const modal = () => page.host.querySelector("[data-testid=node-test-modal]");

async function type(value: string) {
  const el = page.host.querySelector("input")!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

beforeEach(() => {
  sent = [];
  stored = [node("u1", "user_added", ["/ip4/192.0.2.5/tcp/4001"])];
  replies = {};
  useTransport({
    call: (cmd, args) => {
      sent.push([cmd, args]);
      const reply = replies[cmd];
      if (typeof reply === "function") return reply();
      if (reply) return Promise.resolve(reply);
      return Promise.resolve(cmd === "list_bootstrap_nodes" ? ok(stored) : ok(null));
    },
    reconnect: async () => {},
    insideShell: false,
  });
  page = documentRoot();
});
afterEach(() => page.remove());

async function mount(connected: string[] = []) {
  await page.render(createElement(BootstrapSection, { connectedPeerIds: connected }));
  await until("the list", () => page.host.querySelector("[data-testid=bootstrap-node]") !== null);
}

describe("the helper-node block", () => {
  it("probes an address and adds the checked node", async () => {
    replies.probe_bootstrap_node = ok({ agent_version: "", peer_id: "12D3KooWprobeprobeprobeprobe", is_halvo_bootstrap: false, supports_relay: true, multiaddr_with_peer: "/ip4/192.0.2.9/tcp/4001/p2p/P" });
    await mount();
    expect(button("Check node").disabled).toBe(true);
    await type("  /ip4/192.0.2.9/tcp/4001 ");
    expect(button("Add without checking")).toBeDefined();
    await act(async () => button("Check node").click());
    const preview = page.host.querySelector("[data-testid=bootstrap-probe-preview]")!;
    expect(preview.querySelector("strong")?.textContent).toBe("12D3KooWpr...obeprobe");
    expect(preview.textContent).toContain("This is not a Halvo node. · It offers relaying. · The node is reachable.");
    expect(preview.querySelector(".warning")).not.toBeNull();
    expect(sent.find(([c]) => c === "probe_bootstrap_node")?.[1]).toEqual({ address: "/ip4/192.0.2.9/tcp/4001" });
    await act(async () => button("Add this node").click());
    expect(sent.find(([c]) => c === "add_probed_bootstrap_node")?.[1]).toEqual({ multiaddr: "/ip4/192.0.2.9/tcp/4001/p2p/P" });
    expect(page.host.textContent).toContain("Node added.");
    expect(page.host.querySelector("input")!.value).toBe("");
    expect(page.host.querySelector("[data-testid=bootstrap-probe-preview]")).toBeNull();
  });

  it("runs one action at a time and shows a refusal", async () => {
    let release: (reply: Reply) => void = () => {};
    replies.block_bootstrap_node = () => new Promise<Reply>((resolve) => (release = resolve));
    await mount();
    await act(async () => button("Block").click());
    expect(button("Remove").disabled).toBe(true);
    expect(button("Connect to nodes").disabled).toBe(true);
    await act(async () => release(refused("internal")));
    expect(page.host.querySelector(".error")?.textContent).toBe("The action failed.");
    expect(button("Remove").disabled).toBe(false);
  });

  it("shows a node's test in a dialog that stays while it runs", async () => {
    let release: (reply: Reply) => void = () => {};
    replies.test_bootstrap_node = () => new Promise<Reply>((resolve) => (release = resolve));
    await mount([stored[0].peer_id]);
    expect(page.host.querySelector(".node-online-dot.online")).not.toBeNull();
    await act(async () => button("Test").click());
    expect(modal()?.textContent).toContain("Testing the node…");
    expect(button("Test").disabled).toBe(true);
    await act(async () => (page.host.querySelector(".modal-backdrop") as HTMLElement).click());
    expect(modal()).not.toBeNull();
    await act(async () => release(ok({ reachable: true, rtt_ms: 42 })));
    expect(modal()?.textContent).toContain("Ping: 42 ms");
    await act(async () => button("Close").click());
    expect(modal()).toBeNull();
  });
});
