// The network view's own tools between two real programs in two network namespaces, one
// headless chromium page each, driven through the page at 1280 x 800:
//   - B's availability block: the LAN-only switch beside its label (not drawn over it), the
//     sidebar's state on one line and saying what the connection line says, the helper-node
//     summary, and a relay refresh that reports the attempts started;
//   - B connects to A's node by A's full address typed into the manual connection; A then shows
//     among B's connected peers and in the summary's count;
//   - B asks A (one peer) for its catalogue: A's user-added helper node arrives in B's list; then
//     asks every connected peer (A is a stored node of B's, so it is asked) and gets A's line;
//   - B exports its catalogue (a download, the browser having no save dialog); A imports that
//     file through the browser's file picker and lists B's user-added node;
//   - A imports a catalogue whose node names a passport on an address that is not publicly
//     routable: the node's entry offers the passport, warns of the fetch, and shows it as not
//     verified with the reason; then one whose passport, signed here with that node's own
//     Ed25519 key, is served over HTTPS on a public address put on the namespace's loopback
//     (its certificate from a throw-away test CA, the only one A trusts: HALVO_HELPER_CA_FILE):
//     verified, with what the operator declares as text; a copy with one byte changed is refused
//     by its hash.
// Screenshots of each step go to the artefact folder.
//
// Run by tests/netns/netns_bench.sh as program 1 (namespace 1, where A and its chromium run),
// with `true` as program 2: B and its chromium are started in namespace 2 with ip netns exec.
//
//   node network_tools_e2e.mjs <path to halvo> <artefact folder> <source folder>
import { execFileSync } from "node:child_process";
import { createHash, generateKeyPairSync, sign } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { createServer as createHttpsServer } from "node:https";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { chromiumInNamespace, endRun, ipcCall, launchChromium, listeningPort, startServe, twoNamespaceRun, waitFor } from "./harness.mjs";

const session = twoNamespaceRun("network_tools_e2e", "network-tools");
const { program, artefacts, names, text, work, check, failures, children, browsers, startProgram, shot, openPage, createProfile } = session;

const HELPER_A = "12D3KooWBFyHvykBV8R59fgJnZft9dcG1r9LGpmCVFCtxLAT3H6M";
const HELPER_B = "12D3KooWPCPzjBzds7bMohNLnkV4ygow4md5EbVDZGDkfd11pnEt";
const PASSPORT_NODE = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
const viewport = { width: 1280, height: 800 };
const source = process.argv[4];
// A publicly routable address, put on this namespace's loopback for the passport server.
const PASSPORT_HOST = "93.184.216.34";

const B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
function base58(bytes) {
  let n = BigInt("0x" + (Buffer.from(bytes).toString("hex") || "0"));
  let out = "";
  while (n > 0n) {
    out = B58[Number(n % 58n)] + out;
    n /= 58n;
  }
  for (const b of bytes) {
    if (b !== 0) break;
    out = "1" + out;
  }
  return out;
}

// A helper node's identity and its passport document signed with it: the libp2p protobuf of the
// Ed25519 key, the peer id (its identity multihash in base58), and the signature over the domain,
// a zero byte and the compact JSON of the first fifteen members.
function signedPassport(fields) {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const raw = publicKey.export({ format: "der", type: "spki" }).subarray(-32);
  const protobuf = Buffer.concat([Buffer.from([0x08, 0x01, 0x12, 0x20]), raw]);
  const peerId = base58(Buffer.concat([Buffer.from([0x00, protobuf.length]), protobuf]));
  const body = {
    passport_version: 1,
    node_peer_id: peerId,
    node_public_key: protobuf.toString("base64"),
    ...fields,
    signature_algorithm: "libp2p-identity",
  };
  const signing = Buffer.concat([Buffer.from("halvo-node-passport/1"), Buffer.from([0]), Buffer.from(JSON.stringify(body))]);
  const document = JSON.stringify({ ...body, signature: sign(null, signing, privateKey).toString("base64") });
  return { peerId, document };
}

const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? "", selector);
const waitText = (page, selector, what, timeout = 30000) =>
  waitFor(page, (s) => document.querySelector(s)?.textContent || "", selector, what, timeout);

async function openNetwork(page) {
  await page.click(".hamburger");
  await page.click("[data-testid=menu-network]");
  await page.waitForSelector("[data-testid=settings-network]");
  await page.waitForSelector("[data-testid=network-overview] input[role=switch]:not([disabled])");
}

async function openNodes(page) {
  if (!(await page.$("[data-testid=bootstrap-section]"))) {
    await page.click("text=" + text("network.bootstrapAndBridges"));
  }
  await page.waitForSelector("[data-testid=bootstrap-section]");
}

// The labels of the stored nodes the node block lists.
const nodeLabels = (page) => page.evaluate(() => [...document.querySelectorAll("[data-testid=bootstrap-node] strong")].map((n) => n.textContent));

// What the sidebar's tile and the network view's line say, and whether they agree (every kind of
// connection is "Online" on the tile).
async function statePair(page) {
  const tile = (await textOf(page, ".profile-presence")).trim();
  const line = (await textOf(page, "[data-testid=network-connection-line] strong")).trim();
  const online = [text("network.connDirect"), text("network.connRelay")];
  const agree = tile === text("presence.online") ? online.includes(line) : tile === line || (tile === text("presence.connecting") && line === text("network.connConnecting")) || (tile === text("presence.offline") && line === text("network.connOffline"));
  return { tile, line, agree };
}

// The layout faults of the availability block and the tile: the switch's box against its label,
// and the tile's state on one line.
const layoutFaults = () => {
  const faults = [];
  const row = document.querySelector("[data-testid=network-overview] .checkbox-row");
  const label = row?.querySelector("span");
  const input = row?.querySelector("input");
  if (!row || !label || !input) {
    faults.push("no LAN-only switch row");
  } else {
    const a = label.getBoundingClientRect();
    const b = input.getBoundingClientRect();
    if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) faults.push("the switch overlaps its label");
  }
  const presence = document.querySelector(".profile-presence");
  if (presence) {
    const lineHeight = parseFloat(getComputedStyle(presence).lineHeight) || parseFloat(getComputedStyle(presence).fontSize) * 1.5;
    if (presence.getBoundingClientRect().height > lineHeight * 1.5) faults.push("the tile's state wraps: " + presence.getBoundingClientRect().height + " px");
    const word = presence.querySelector(".profile-presence-text");
    if (word && word.scrollWidth > word.clientWidth + 1) faults.push("the tile's state is cut: " + word.clientWidth + " of " + word.scrollWidth + " px");
  }
  return faults;
};

try {
  // The passport server's test CA, the only one A trusts for it.
  execFileSync("bash", [join(source, "tests", "p2p", "data", "make_test_ca.sh"), work, "IP:" + PASSPORT_HOST]);
  execFileSync("ip", ["addr", "add", PASSPORT_HOST + "/32", "dev", "lo"]);
  const a = startServe(program, { dataDir: join(work, "a"), home: work, env: { HALVO_HELPER_CA_FILE: join(work, "ca.pem") } });
  children.push(a.child);
  const b = startProgram(join(work, "b"), names[1]);
  const browserA = await launchChromium(chromium);
  browsers.push(browserA);
  const browserB = await launchChromium(chromium, chromiumInNamespace(work, names[1]));
  browsers.push(browserB);
  const watched = { viewport, failOn: /Content Security Policy|unknown command/i };
  const pageA = await openPage(browserA, await a.url, "A", watched);
  const pageB = await openPage(browserB, await b.url, "B", watched);
  const alice = await createProfile(pageA, "Alice");
  const bob = await createProfile(pageB, "Bob");
  // A's own helper node, which B is to learn from A's catalogue (set up over A's commands).
  const added = await ipcCall(pageA, "add_bootstrap_node", { multiaddr: "/ip4/203.0.113.9/tcp/4001/p2p/" + HELPER_A, trustLevel: "user_added" });
  check(added.ok, "A stores a helper node of its own");

  // B's availability block.
  await openNetwork(pageB);
  const summary = await waitText(pageB, "[data-testid=network-summary]", "B's summary");
  check(summary.includes(text("bootstrap.networkSummary", { public: "", private: "", peers: "" }).split(":")[0]), "B's overview shows the helper-node summary: " + summary);
  const faults = await pageB.evaluate(layoutFaults);
  check(faults.length === 0, "the LAN-only switch sits beside its label and the tile's state is one whole line: " + JSON.stringify(faults));
  const before = await statePair(pageB);
  check(before.agree, "the sidebar and the connection line say the same before any connection: " + JSON.stringify(before));
  await shot(pageB, "01-b-network-overview");
  // With the LAN-only policy both say so, and the tile's longer word still fits on one line.
  await pageB.click("[data-testid=network-lan-only]");
  await waitFor(pageB, (want) => document.querySelector(".profile-presence")?.textContent?.trim() === want, text("network.connLanOnly"), "the tile's LAN-only state");
  const lanPair = await statePair(pageB);
  check(lanPair.agree && lanPair.line === text("network.connLanOnly"), "LAN only: the sidebar and the connection line agree: " + JSON.stringify(lanPair));
  const lanFaults = await pageB.evaluate(layoutFaults);
  check(lanFaults.length === 0, "the tile's LAN-only state is one whole line: " + JSON.stringify(lanFaults));
  await shot(pageB, "01b-b-lan-only");
  await pageB.click("[data-testid=network-lan-only]");
  await waitFor(pageB, (want) => document.querySelector(".profile-presence")?.textContent?.trim() !== want, text("network.connLanOnly"), "the tile back from LAN only");
  await pageB.click("[data-testid=network-refresh-relays]");
  const relays = await waitText(pageB, "[data-testid=network-relay-result]", "the relay refresh's result");
  check(/\d+$/.test(relays) && relays.startsWith(text("network.relayRefreshStarted", { count: "" })), "refresh relays reports the attempts started: " + relays);

  // B stores A as a node of its own and another user-added node, both through the node block.
  let port = null;
  for (let i = 0; i < 50 && port === null; i++) {
    port = listeningPort(a.child.pid);
    if (port === null) await new Promise((resolve) => setTimeout(resolve, 200));
  }
  const addressA = "/ip4/" + process.env.NETNS_ADDR + "/tcp/" + port + "/p2p/" + alice.peer_id;
  await openNodes(pageB);
  for (const address of [addressA, "/ip4/203.0.113.20/tcp/4001/p2p/" + HELPER_B]) {
    await pageB.fill("[data-testid=bootstrap-section] input", address);
    await pageB.click("[data-testid=bootstrap-section] >> text=" + text("bootstrap.addRawMultiaddr"));
    await waitFor(pageB, (want) => [...document.querySelectorAll("[data-testid=bootstrap-node] strong")].some((n) => n.textContent === want), address.split("/")[2] + ":" + address.split("/")[4], "the added node");
  }
  check(true, "B lists A and a second node as its own");

  // The manual connection to A's address.
  await pageB.fill("[data-testid=manual-connection] input", addressA);
  await pageB.click("[data-testid=manual-connect]");
  const dialled = await waitText(pageB, "[data-testid=manual-connect-result]", "the connection's result");
  check(dialled === text("network.connectPeerStarted"), "B's manual connection to A's address starts: " + dialled);
  await waitFor(pageB, (peer) => !!document.querySelector('[data-testid=catalog-peers] [data-peer-id="' + peer + '"]'), alice.peer_id, "A among B's connected peers", 40000);
  check(true, "A shows among B's connected peers");
  const connectedSummary = await waitFor(pageB, () => {
    const s = document.querySelector("[data-testid=network-summary]")?.textContent || "";
    return /Connected peers: [1-9]/.test(s) ? s : "";
  }, null, "the summary's peer count", 30000).catch(() => "");
  check(connectedSummary !== "", "the summary counts the connected peer: " + connectedSummary);
  const after = await waitFor(pageB, (want) => (document.querySelector(".profile-presence")?.textContent?.trim() === want ? true : ""), text("presence.online"), "B online", 30000)
    .then(() => statePair(pageB)).catch(() => statePair(pageB));
  check(after.agree && after.tile === text("presence.online"), "connected, the sidebar and the connection line agree: " + JSON.stringify(after));
  await shot(pageB, "02-b-connected");

  // One peer asked: A's catalogue brings its helper node.
  await pageB.click('[data-testid=catalog-peers] [data-peer-id="' + alice.peer_id + '"]');
  const one = await waitText(pageB, "[data-testid=catalog-result] li", "A's catalogue", 45000);
  check(one.includes("inserted 1"), "asking A merges A's catalogue, one node new to B: " + one);
  await waitFor(pageB, () => [...document.querySelectorAll("[data-testid=bootstrap-node] strong")].some((n) => n.textContent === "203.0.113.9:4001"), null, "A's helper in B's list");
  check(true, "A's helper node is listed on B");
  await shot(pageB, "03-b-catalogue-from-a");

  // Every connected peer asked: A, a stored node of B's, answers again.
  await pageB.click("[data-testid=catalog-ask-all]");
  const all = await waitFor(pageB, () => {
    const r = document.querySelector("[data-testid=catalog-result]");
    return r && !document.querySelector("[data-testid=catalog-ask-all]")?.disabled ? r.textContent : "";
  }, null, "every peer's catalogue", 60000);
  check(all.includes(alice.peer_id.slice(0, 14)) && all.includes("accepted"), "asking every connected peer lists A's merged catalogue: " + all);

  // B's export is a download; A imports it through the browser's file picker.
  const downloaded = pageB.waitForEvent("download", { timeout: 30000 });
  await pageB.click("[data-testid=catalog-export]");
  const download = await downloaded;
  const catalogPath = join(work, "catalog-from-b.json");
  await download.saveAs(catalogPath);
  const catalog = JSON.parse(readFileSync(catalogPath, "utf8"));
  const exported = await waitText(pageB, "[data-testid=catalog-result]", "the export's result");
  check(catalog.catalog.source_peer_id === bob.peer_id && catalog.catalog.records.some((r) => r.peer_id === HELPER_B), "B's download is B's signed catalogue with its node: " + download.suggestedFilename());
  check(exported === text("bootstrap.exportedRecords", { count: catalog.catalog.records.length }), "B's page names the records exported: " + exported);

  await openNetwork(pageA);
  await openNodes(pageA);
  const chooser = pageA.waitForEvent("filechooser", { timeout: 15000 });
  await pageA.click("[data-testid=catalog-import]");
  await (await chooser).setFiles(catalogPath);
  const imported = await waitText(pageA, "[data-testid=catalog-result]", "A's import");
  check(imported.startsWith(text("bootstrap.importedStats", { stats: "" }).replace(/\.$/, "")) && imported.includes("inserted"), "A imports B's file: " + imported);
  await waitFor(pageA, () => [...document.querySelectorAll("[data-testid=bootstrap-node] strong")].some((n) => n.textContent === "203.0.113.20:4001"), null, "B's node in A's list");
  check(true, "B's user-added node is listed on A: " + JSON.stringify(await nodeLabels(pageA)));
  await shot(pageA, "04-a-imported");

  // A node whose passport lies on an address that is not publicly routable.
  const record = { ...catalog.catalog.records.find((r) => r.peer_id === HELPER_B) };
  delete record.public_key;
  delete record.signature;
  delete record.signature_algorithm;
  Object.assign(record, {
    peer_id: PASSPORT_NODE,
    multiaddrs: ["/ip4/203.0.113.30/tcp/4001/p2p/" + PASSPORT_NODE],
    record_version: 2,
    expires_at: "2099-01-01T00:00:00Z",
    passport_reference: { kind: "external_json", url: "https://192.0.2.1/passport.json", sha256: "ab".repeat(32), expires_at: "2098-01-01T00:00:00Z", cache_ttl_seconds: 3600 },
  });
  const unsigned = { catalog: { ...catalog.catalog, records: [record] } };
  const passportPath = join(work, "passport-catalog.json");
  writeFileSync(passportPath, JSON.stringify(unsigned, null, 2));
  const chooser2 = pageA.waitForEvent("filechooser", { timeout: 15000 });
  await pageA.click("[data-testid=catalog-import]");
  await (await chooser2).setFiles(passportPath);
  const second = await waitFor(pageA, () => {
    const s = document.querySelector("[data-testid=catalog-result]")?.textContent || "";
    return s.includes("inserted 1") ? s : "";
  }, null, "the passport node's import").catch(() => textOf(pageA, "[data-testid=catalog-result]"));
  check(second.includes("inserted 1"), "A imports the node that names a passport: " + second);
  await waitFor(pageA, () => !!document.querySelector("[data-testid=passport-show]"), null, "the passport button");
  await pageA.click("[data-testid=passport-show]");
  const warning = await textOf(pageA, "[data-testid=node-passport] .hint");
  check(warning === text("bootstrap.passportFetchWarning", { host: "192.0.2.1" }), "the panel says where the fetch goes before it goes: " + warning);
  await pageA.click("[data-testid=passport-load]");
  const refused = await waitFor(pageA, () => {
    const s = document.querySelector("[data-testid=passport-status]")?.textContent || "";
    return s && !document.querySelector("[data-testid=passport-load]")?.disabled ? s : "";
  }, null, "the passport's outcome", 30000);
  check(refused.startsWith(text("bootstrap.passportNotVerified", { reason: "" })) && refused.includes("not publicly routable"), "the passport is shown as not verified, with the reason: " + refused);
  await shot(pageA, "05-a-passport-not-verified");

  // A passport signed by its node, served over HTTPS on a public address: verified.
  const declared = {
    display_name: "Club helper <b>1</b>",
    description: "Run by the chess club \u202Ereversed",
    operator_kind: "community",
    visibility: "public",
    region: "eu-north",
    cluster: "c1",
    capacity_tier: "small",
    capabilities: ["relay", "mailbox"],
    stats_policy: "none",
    created_at: "2026-01-01T00:00:00Z",
    expires_at: "2098-06-01T00:00:00Z",
  };
  const good = signedPassport(declared);
  const tampered = signedPassport(declared);
  const served = { "/good.json": good.document, "/tampered.json": tampered.document + " " };
  const passportServer = createHttpsServer({ key: readFileSync(join(work, "server.key")), cert: readFileSync(join(work, "server.pem")) }, (req, res) => {
    const body = served[req.url];
    res.statusCode = body ? 200 : 404;
    res.setHeader("content-type", "application/json");
    res.end(body ?? "");
  });
  await new Promise((resolve) => passportServer.listen(443, PASSPORT_HOST, resolve));
  try {
    const passportRecord = (peerId, path, document, host) => ({
      ...record,
      peer_id: peerId,
      multiaddrs: ["/ip4/" + host + "/tcp/4001/p2p/" + peerId],
      passport_reference: {
        kind: "external_json",
        url: "https://" + PASSPORT_HOST + path,
        sha256: createHash("sha256").update(document).digest("hex"),
        expires_at: "2098-01-01T00:00:00Z",
        cache_ttl_seconds: 3600,
      },
    });
    // The tampered document is served with a byte more than the reference's hash covers.
    const records = [passportRecord(good.peerId, "/good.json", good.document, "203.0.113.41"), passportRecord(tampered.peerId, "/tampered.json", tampered.document, "203.0.113.42")];
    writeFileSync(passportPath, JSON.stringify({ catalog: { ...catalog.catalog, records } }, null, 2));
    const chooser3 = pageA.waitForEvent("filechooser", { timeout: 15000 });
    await pageA.click("[data-testid=catalog-import]");
    await (await chooser3).setFiles(passportPath);
    const third = await waitFor(pageA, () => {
      const s = document.querySelector("[data-testid=catalog-result]")?.textContent || "";
      return s.includes("inserted 2") ? s : "";
    }, null, "the signed passports' nodes").catch(() => textOf(pageA, "[data-testid=catalog-result]"));
    check(third.includes("inserted 2"), "A imports two nodes whose passports are served here: " + third);
    const passportOf = async (label) => {
      await waitFor(pageA, (l) => [...document.querySelectorAll("[data-testid=bootstrap-node]")].some((n) => n.querySelector("strong")?.textContent === l && n.querySelector("[data-testid=passport-show]")), label, "the passport button of " + label);
      const entry = await pageA.$$("[data-testid=bootstrap-node]");
      for (const handle of entry) {
        if ((await handle.$eval("strong", (s) => s.textContent)) !== label) continue;
        await (await handle.$("[data-testid=passport-show]")).click();
        await (await handle.$("[data-testid=passport-load]")).click();
        await waitFor(pageA, (l) => {
          const node = [...document.querySelectorAll("[data-testid=bootstrap-node]")].find((n) => n.querySelector("strong")?.textContent === l);
          return node?.querySelector("[data-testid=passport-status]") && !node.querySelector("[data-testid=passport-load]")?.disabled;
        }, label, "the passport of " + label, 30000);
        await handle.scrollIntoViewIfNeeded();
        return handle.evaluate((n) => ({
          status: n.querySelector("[data-testid=passport-status]").textContent,
          body: n.querySelector("[data-testid=passport-body]")?.textContent ?? "",
          facts: [...n.querySelectorAll(".passport-facts dd")].map((d) => d.textContent),
          markup: n.querySelector("[data-testid=passport-body] b") !== null,
        }));
      }
      return null;
    };
    const verified = await passportOf("203.0.113.41:4001");
    check(verified?.status === text("bootstrap.passportVerified") && verified.body.includes("Club helper <b>1</b>") && !verified.markup
      && JSON.stringify(verified.facts) === JSON.stringify(["community · public", "eu-north", "small", "relay, mailbox"])
      && verified.body.includes("Run by the chess club reversed"),
      "the signed passport is verified and shows the operator's declarations as text: " + JSON.stringify(verified));
    await shot(pageA, "05b-a-passport-verified");
    const wrong = await passportOf("203.0.113.42:4001");
    check(wrong?.status.startsWith(text("bootstrap.passportNotVerified", { reason: "" })) && wrong.status.includes("hash mismatch") && wrong.body === "",
      "a document other than the referenced one is not verified: " + JSON.stringify(wrong));
  } finally {
    passportServer.close();
  }
  await (await pageA.$("[data-testid=catalogue-section]")).scrollIntoViewIfNeeded();
  await shot(pageA, "06-a-catalogue-section");
  await pageA.setViewportSize({ width: 700, height: 800 });
  await openNetwork(pageA);
  await (await pageA.$("[data-testid=network-overview]")).scrollIntoViewIfNeeded();
  await shot(pageA, "07-a-network-700");

  // German and Arabic (right to left), LAN-only on: the switch beside its label and the tile's
  // state on one line (a word longer than the tile ends in an ellipsis and keeps its tooltip).
  await pageB.click("[data-testid=network-lan-only]");
  for (const locale of ["de", "ar"]) {
    check((await ipcCall(pageB, "set_ui_locale", { locale })).ok, "B's page language: " + locale);
    await pageB.reload();
    await pageB.waitForSelector("[data-testid=main-layout]", { timeout: 30000 });
    await waitFor(pageB, (l) => document.documentElement.lang === l, locale, "the page in " + locale);
    await openNetwork(pageB);
    await waitFor(pageB, () => document.querySelector(".profile-presence")?.textContent === document.querySelector("[data-testid=network-connection-line] strong")?.textContent, null, "the LAN-only state in " + locale);
    const shown = await pageB.evaluate(layoutFaults);
    const title = await pageB.getAttribute(".profile-presence-text", "title");
    check(shown.filter((f) => !f.includes("is cut")).length === 0 && title === (await textOf(pageB, ".profile-presence-text")),
      locale + ": the LAN-only switch beside its label, the tile's state on one line: " + JSON.stringify(shown));
    await shot(pageB, "08-b-network-" + locale);
  }
} catch (error) {
  failures.push(String(error));
  console.error(error);
} finally {
  await endRun(session);
}
console.log("screenshots in " + artefacts);
process.exit(failures.length === 0 ? 0 : 1);
