// The network view's helper-node block: an address checked (probed) and added, a raw multiaddr
// added, a connection to the stored nodes, their availability, and the stored nodes by group
// with a test, a block and a removal each. Actions run one at a time.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../api/commands";
import { pageErrorText } from "../../api/errors";
import { useT } from "../../app/LocaleProvider";
import { MenuInput } from "../../components/MenuInput";
import { MenuIcon } from "../../components/menuIcons";
import { hasFeature } from "./backendFeatures";
import type { BootstrapNode } from "./bootstrapNode";
import { NodePassportPanel } from "./NodePassportPanel";

export type { BootstrapNode };
type Probe = { agent_version: string; peer_id: string; is_halvo_bootstrap: boolean; supports_relay: boolean; multiaddr_with_peer: string };
type TestResult = { reachable: boolean; rtt_ms?: number | null };
type NodeTest = { node: BootstrapNode; phase: "running" | "done"; result?: TestResult };

// The groups in display order; a node is listed in every group it matches.
export const NODE_GROUPS = [
  {
    id: "added",
    title: "bootstrap.groupLearned",
    hint: "bootstrap.groupLearnedHint",
    member: (n: BootstrapNode) => ["user_added", "learned_from_verified_contact", "learned_from_unverified_peer", "local_mdns_learned"].includes(n.trust_level),
  },
  { id: "bridges", title: "bootstrap.groupPrivateBridge", hint: "bootstrap.groupPrivateBridgeHint", member: (n: BootstrapNode) => n.trust_level === "private_bridge" },
  { id: "blocked", title: "bootstrap.groupBlocked", hint: "bootstrap.groupBlockedHint", member: (n: BootstrapNode) => n.trust_level === "blocked" || !!n.blocked_at },
] as const;

// How many nodes the groups show (a node counted once per group it is in).
export function shownNodeCount(nodes: BootstrapNode[]): number {
  return NODE_GROUPS.reduce((sum, g) => sum + nodes.filter(g.member).length, 0);
}

export function shortPeerId(text: string, head: number, tail: number): string {
  return text.length > head + tail + 3 ? text.slice(0, head) + "..." + text.slice(text.length - tail) : text;
}

// The first address naming a host gives the label: that host, then ":" and its last TCP or UDP
// port; a node without one is named by its short peer id.
export function nodeLabel(node: BootstrapNode): string {
  for (const address of node.multiaddrs ?? []) {
    const parts = address.split("/").slice(1);
    let host: string | null = null;
    let port: string | null = null;
    for (let i = 0; i + 1 < parts.length; i += 2) {
      const [name, value] = [parts[i], parts[i + 1]];
      if (["ip4", "ip6", "dns4", "dns6", "dns"].includes(name)) host = value;
      if (name === "tcp" || name === "udp") port = value;
    }
    if (host !== null) {
      return port !== null ? host + ":" + port : host;
    }
  }
  return shortPeerId(node.peer_id, 10, 8);
}

// The share of the official and user-added nodes (not blocked) that are connected, or null
// when there are none.
export function availabilityPercent(nodes: BootstrapNode[], connected: string[]): number | null {
  const counted = nodes.filter((n) => !n.blocked_at && n.trust_level !== "blocked" && ["official", "official_seed", "official_updated", "user_added"].includes(n.trust_level));
  if (counted.length === 0) {
    return null;
  }
  const online = counted.filter((n) => connected.includes(n.peer_id)).length;
  return Math.round((online / counted.length) * 100);
}

function useScrollIntoView(text: string) {
  const ref = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    if (text) ref.current?.scrollIntoView?.({ behavior: "smooth", block: "center" });
  }, [text]);
  return ref;
}

// `reloadKey` changes when the nodes may have changed elsewhere (a catalogue merged).
export function BootstrapSection(props: { connectedPeerIds: string[]; reloadKey?: number; onCount?: (count: number) => void; onStatusChanged?: () => void }) {
  const t = useT();
  const { onCount, onStatusChanged } = props;
  const [address, setAddress] = useState("");
  const [probe, setProbe] = useState<Probe | null>(null);
  const [probing, setProbing] = useState(false);
  const [nodes, setNodes] = useState<BootstrapNode[]>([]);
  const [info, setInfo] = useState("");
  const [error, setError] = useState("");
  const [action, setAction] = useState<"none" | "action" | "connectNodes">("none");
  const [test, setTest] = useState<NodeTest | null>(null);
  const busy = useRef(false);
  const infoRef = useScrollIntoView(info);
  const errorRef = useScrollIntoView(error);

  const reload = useCallback(async () => {
    try {
      const list = await api.listBootstrapNodes<BootstrapNode[]>();
      setNodes(Array.isArray(list) ? list : []);
      onCount?.(shownNodeCount(Array.isArray(list) ? list : []));
    } catch {
      // A failed load is silent; the list stays as it was.
    }
  }, [onCount]);
  useEffect(() => void reload(), [reload, props.reloadKey]);

  const failure = (e: unknown, fallback: string) => pageErrorText(e, t(fallback));

  const runProbe = async () => {
    setInfo("");
    setError("");
    setProbe(null);
    setProbing(true);
    try {
      setProbe(await api.probeBootstrapNode<Probe>(address.trim()));
    } catch (e) {
      setError(failure(e, "bootstrap.probeFailed"));
    } finally {
      setProbing(false);
    }
  };

  const run = async (kind: "action" | "connectNodes", work: () => Promise<unknown>, done: string, after?: () => void) => {
    if (busy.current) {
      return;
    }
    busy.current = true;
    setAction(kind);
    setInfo("");
    setError("");
    try {
      await work();
      setInfo(done ? t(done) : "");
      after?.();
    } catch (e) {
      setError(failure(e, "bootstrap.actionFailed"));
    } finally {
      busy.current = false;
      setAction("none");
      await reload();
      onStatusChanged?.();
    }
  };
  const clearAddress = () => {
    setAddress("");
    setProbe(null);
  };

  const runTest = async (node: BootstrapNode) => {
    if (test?.phase === "running") {
      return;
    }
    setTest({ node, phase: "running" });
    let result: TestResult = { reachable: false };
    try {
      result = await api.testBootstrapNode<TestResult>(node.id);
    } catch {
      // A failed test counts as not reachable.
    }
    setTest({ node, phase: "done", result });
    await reload();
  };

  const trimmed = address.trim();
  const percent = availabilityPercent(nodes, props.connectedPeerIds);
  const testing = test?.phase === "running";
  return (
    <section className="settings-section bootstrap-section" data-testid="bootstrap-section">
      <h3>{t("bootstrap.connectNodeTitle")}</h3>
      <label>
        {t("bootstrap.nodeAddress")}
        <MenuInput
          value={address}
          placeholder={t("bootstrap.nodeAddressPlaceholder")}
          autoComplete="off"
          onChange={(e) => {
            setAddress(e.target.value);
            setProbe(null);
          }}
        />
      </label>
      <p className="hint">{t("bootstrap.addByAddressHint")}</p>
      <div className="button-row">
        <button type="button" disabled={trimmed === "" || probing} onClick={() => void runProbe()}>
          {probing ? t("bootstrap.checking") : t("bootstrap.checkNode")}
        </button>
        <button type="button" disabled={nodes.length === 0 || action !== "none"} onClick={() => void run("connectNodes", () => api.connectBootstrapNodes(), "bootstrap.connectAttempted")}>
          {action === "connectNodes" ? t("common.loading") : t("bootstrap.connectNodes")}
        </button>
        {trimmed.startsWith("/") && (
          <button type="button" disabled={action !== "none"} onClick={() => void run("action", () => api.addBootstrapNode(trimmed, "user_added"), "bootstrap.nodeAdded", clearAddress)}>
            {t("bootstrap.addRawMultiaddr")}
          </button>
        )}
      </div>
      {probe && (
        <div className="bootstrap-node bootstrap-probe-preview" data-testid="bootstrap-probe-preview">
          <strong>{probe.agent_version || shortPeerId(probe.peer_id, 10, 8)}</strong>
          <span className="hint">
            {t(probe.is_halvo_bootstrap ? "bootstrap.probeIsHalvo" : "bootstrap.probeNotHalvo")}
            {probe.supports_relay ? " · " + t("bootstrap.probeRelay") : ""}
            {" · " + t("bootstrap.probeReachable")}
          </span>
          <code>{shortPeerId(probe.peer_id, 14, 10)}</code>
          {!probe.is_halvo_bootstrap && <p className="hint warning">{t("bootstrap.probeNotHalvoWarning")}</p>}
          <div className="button-row">
            <button type="button" disabled={action !== "none"} onClick={() => void run("action", () => api.addProbedBootstrapNode(probe.multiaddr_with_peer), "bootstrap.nodeAdded", clearAddress)}>
              {t("bootstrap.addCheckedNode")}
            </button>
            <button type="button" onClick={() => setProbe(null)}>
              {t("common.cancel")}
            </button>
          </div>
        </div>
      )}
      {percent !== null && (
        <div className="node-availability" data-testid="node-availability">
          <span>
            {t("bootstrap.availability")} {percent}%
          </span>
          <div className="node-availability-gauge">
            <div style={{ width: percent + "%" }} />
          </div>
        </div>
      )}
      {info && (
        <p className="hint" ref={infoRef}>
          {info}
        </p>
      )}
      {error && (
        <p className="error" ref={errorRef}>
          {error}
        </p>
      )}
      {NODE_GROUPS.map((group) => {
        const members = nodes.filter(group.member);
        if (members.length === 0) {
          return null;
        }
        return (
          <div className="bootstrap-group" key={group.id} data-testid={"bootstrap-group-" + group.id}>
            <h4>
              {t(group.title)} <span className="badge">{members.length}</span>
            </h4>
            <p className="hint">{t(group.hint)}</p>
            <ul className="bootstrap-node-list">
              {members.map((node) => {
                const online = props.connectedPeerIds.includes(node.peer_id);
                const onlineText = t(online ? "bootstrap.nodeOnline" : "bootstrap.nodeOffline");
                return (
                  <li className="bootstrap-node" key={group.id + node.id} data-testid="bootstrap-node">
                    <strong>{nodeLabel(node)}</strong>
                    <span className={"node-online-dot" + (online ? " online" : "")} title={onlineText} aria-label={onlineText} role="img" />
                    <code className="node-peer-id">{shortPeerId(node.peer_id, 14, 10)}</code>
                    {hasFeature("nodePassport") && node.passport_reference?.url && <NodePassportPanel node={node} url={node.passport_reference.url} />}
                    <div className="button-row">
                      <button type="button" disabled={testing} onClick={() => void runTest(node)}>
                        {t("bootstrap.test")}
                      </button>
                      {group.id !== "blocked" && (
                        <button type="button" className="btn-blue" disabled={action !== "none"} onClick={() => void run("action", () => api.blockBootstrapNode(node.id), "bootstrap.blocked")}>
                          {t("bootstrap.block")}
                        </button>
                      )}
                      <button type="button" className="danger" disabled={action !== "none"} onClick={() => void run("action", () => api.removeBootstrapNode(node.id), "")}>
                        <MenuIcon name="clear" /> {t("bootstrap.remove")}
                      </button>
                    </div>
                  </li>
                );
              })}
            </ul>
          </div>
        );
      })}
      {test && <NodeTestDialog test={test} onClose={() => setTest(null)} />}
    </section>
  );
}

function NodeTestDialog(props: { test: NodeTest; onClose: () => void }) {
  const t = useT();
  const { test } = props;
  const done = test.phase === "done";
  const reachable = done && test.result?.reachable === true;
  const title = !done ? "bootstrap.testingTitle" : reachable ? "bootstrap.testOkTitle" : "bootstrap.testOfflineTitle";
  let body = t("bootstrap.testingBody");
  if (done) {
    const rtt = test.result?.rtt_ms;
    body = reachable ? (rtt === null || rtt === undefined ? t("bootstrap.testOkTitle") : t("bootstrap.testPing", { ms: rtt })) : t("bootstrap.testOfflineBody");
  }
  return (
    <div className="modal-backdrop" onClick={() => done && props.onClose()}>
      <div className="modal node-test-modal" role="dialog" aria-modal="true" aria-labelledby="node-test-title" data-testid="node-test-modal" onClick={(e) => e.stopPropagation()}>
        <h3 id="node-test-title">{t(title)}</h3>
        <p className="hint">{nodeLabel(test.node)}</p>
        <p>{body}</p>
        {done && (
          <div className="modal-actions">
            <button type="button" onClick={props.onClose}>
              {t("common.close")}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
