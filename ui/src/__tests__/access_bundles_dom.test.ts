// @vitest-environment jsdom
// The access-bundle section of the network settings over a scripted backend: a bundle file is
// previewed and then imported with the user's note, pasted text is imported, imports are
// listed and removed, the own bridges are exported, refusals are shown, and whatever a bundle
// says is shown as text, never as markup.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { type Reply, useTransport } from "../api/transport";
import { LocaleProvider } from "../app/LocaleProvider";
import { AccessBundleSection } from "../screens/settings/AccessBundleSection";
import { ok, until } from "./scriptedShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const HOSTILE = '<img src=x onerror="window.pwned=1">\u202Eevil';

let host: HTMLDivElement;
let root: Root;
let sent: [string, unknown][];
let replies: Record<string, Reply>;
let imports: unknown[];

const args = (cmd: string) => sent.filter(([c]) => c === cmd).map(([, a]) => a);
const button = (label: string) => [...host.querySelectorAll("button")].find((b) => b.textContent?.trim() === label) as HTMLButtonElement;
const click = (el: Element) => act(async () => (el as HTMLElement).click());
const section = () => host.querySelector("[data-testid=access-bundles]") as HTMLElement;

const type = (el: HTMLInputElement | HTMLTextAreaElement, value: string) =>
  act(async () => {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });

const importRow = (id: string, comment: string | null) => ({
  id,
  imported_at: "2026-03-01T10:00:00Z",
  bundle_expires_at: "2026-04-01T10:00:00Z",
  network_id: "halvo-main",
  issuer_fingerprint: null,
  local_comment: comment,
  status: "active",
  bridges_accepted: 1,
  bridges_rejected: 1,
  catalog_accepted: null,
  catalog_rejected: null,
});

const RESULT = {
  import_id: "imp-1",
  expired: false,
  issuer_fingerprint: "0123456789abcdef",
  catalog_stats: null,
  bridges_accepted: 1,
  bridges_rejected: 1,
  bridge_reasons: [HOSTILE],
};

function answer(cmd: string, a: unknown): Reply {
  if (cmd in replies) {
    return replies[cmd];
  }
  switch (cmd) {
    case "list_access_bundle_imports":
      return ok(imports);
    case "shell:dialog_open":
      return ok("/home/u/bundle.json");
    case "shell:dialog_save":
      return ok("/home/u/out.json");
    case "preview_access_bundle":
      return ok({
        network_id: "halvo-main",
        bundle_expires_at: "2026-04-01T10:00:00Z",
        expired: false,
        issuer_fingerprint: "0123456789abcdef",
        private_bridge_count: 2,
        has_signed_official_catalog: false,
        has_encrypted_payload: false,
        local_comment: HOSTILE,
      });
    case "import_access_bundle":
    case "import_access_bundle_text":
      imports = [importRow("imp-1", (a as { localComment: string | null }).localComment)];
      return ok(RESULT);
    case "remove_access_bundle_import":
      imports = [];
      return ok(null);
    case "export_access_bundle":
      return ok(3);
    default:
      return ok(null);
  }
}

beforeEach(async () => {
  sent = [];
  replies = {};
  imports = [];
  useTransport({
    call: (cmd, a) => {
      sent.push([cmd, a]);
      return Promise.resolve(answer(cmd, a));
    },
    reconnect: async () => {},
    insideShell: false,
  });
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root.render(createElement(LocaleProvider, null, createElement(AccessBundleSection))));
  await until("the imports listed", () => args("list_access_bundle_imports").length === 1);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  delete (window as { pwned?: number }).pwned;
});

describe("the access-bundle section", () => {
  it("previews a file, imports it with the note, and shows bundle text as text", async () => {
    await click(button("Preview"));
    await until("the preview", () => host.querySelector("[data-testid=bundle-preview]") !== null);
    expect(args("preview_access_bundle")).toEqual([{ path: "/home/u/bundle.json" }]);
    const preview = host.querySelector("[data-testid=bundle-preview]")!;
    expect(preview.textContent).toContain("2 private bridge(s)");
    expect(preview.textContent).toContain("0123456789abcdef");
    expect(preview.textContent).toContain(HOSTILE);
    expect(args("import_access_bundle")).toEqual([]);

    await type(section().querySelector("input")!, "from Alice");
    await click(button("Import bundle"));
    await until("the result", () => host.querySelector("[data-testid=bundle-result]") !== null);
    expect(args("import_access_bundle")).toEqual([{ path: "/home/u/bundle.json", localComment: "from Alice" }]);
    const result = host.querySelector("[data-testid=bundle-result]")!;
    expect(result.textContent).toContain("bridges accepted 1, rejected 1");
    expect(result.textContent).toContain(HOSTILE);
    await until("the new import listed", () => host.querySelector("[data-testid=bundle-imports]") !== null);
    expect(host.querySelector("[data-testid=bundle-imports]")!.textContent).toContain("from Alice");

    expect(host.querySelector("img")).toBeNull();
    expect((window as { pwned?: number }).pwned).toBeUndefined();
  });

  it("imports pasted text, sends a blank note as none, and removes the import", async () => {
    const importText = button("Import text");
    expect(importText.disabled).toBe(true);
    await type(section().querySelector("input")!, "   ");
    await type(section().querySelector("textarea")!, '{"hlb_version":1}');
    expect(importText.disabled).toBe(false);
    await click(importText);
    await until("the import listed", () => host.querySelector("[data-testid=bundle-imports]") !== null);
    expect(args("import_access_bundle_text")).toEqual([{ text: '{"hlb_version":1}', localComment: null }]);
    expect((section().querySelector("textarea") as HTMLTextAreaElement).value).toBe("");

    await click(button("Remove"));
    await until("the list emptied", () => host.querySelector("[data-testid=bundle-imports]") === null);
    expect(args("remove_access_bundle_import")).toEqual([{ importId: "imp-1" }]);
  });

  it("shows a refusal and stores nothing on the page", async () => {
    replies.import_access_bundle_text = { ok: false, error: { code: "invalid_signature", message: "invalid signature" } };
    await type(section().querySelector("textarea")!, "{}");
    await click(button("Import text"));
    await until("the error", () => host.querySelector(".error") !== null);
    expect(host.querySelector(".error")!.textContent).toBe("invalid signature");
    expect(host.querySelector("[data-testid=bundle-result]")).toBeNull();
  });

  it("exports the own bridges to the chosen file", async () => {
    await click(button("Export bundle"));
    await until("the toast", () => host.querySelector("[role=status]") !== null);
    expect(args("export_access_bundle")).toEqual([{ path: "/home/u/out.json" }]);
    expect(host.querySelector("[role=status]")!.textContent).toBe("Exported 3 private bridge descriptor(s).");
  });
});
