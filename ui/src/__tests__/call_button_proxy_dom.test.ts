// @vitest-environment jsdom
// The chat header's call button while a proxy is in use: the layout's call context says so, the
// button's title gives the reason, and a press only shows that reason (no call is begun).
import { act, createElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MyProfile } from "../app/types";
import type { CallFlowDeps } from "../calls/callFlows";
import { CallProvider } from "../screens/call/callContext";
import { ChatPane } from "../screens/chat/ChatPane";
import type { ChatRowData, ContactData } from "../screens/main/display";
import { documentRoot, type DocumentRoot, scriptedBackend } from "./dom_harness";

let page: DocumentRoot;

const contact: ContactData = { local_id: "c1", display_name: "Ann", trust_status: "verified", public_key: "pk-ann", peer_id: "peer-ann" } as ContactData;
const chat: ChatRowData = { id: "chat1", chat_type: "direct", member_contact_ids: ["c1"] } as ChatRowData;
const profile = { public_id: "me", public_key: "pk-me", display_name: "Me" } as unknown as MyProfile;
const PROXY_TEXT = "Calls are unavailable while a proxy is on: they would reveal your address around the proxy.";

const callButton = () => page.host.querySelector<HTMLButtonElement>(".chat-header-call-btn")!;

async function render(proxyActive: boolean, beginCall: () => Promise<string>) {
  const flows = { commands: { beginCall } } as unknown as CallFlowDeps;
  await page.render(
    createElement(
      CallProvider,
      { value: { flows, current: null, proxyActive } },
      createElement(ChatPane, {
        profile,
        chat,
        contacts: [contact],
        onRefresh: async () => {},
        onChatRead: () => {},
        markReadActive: true,
        showBack: false,
        onBack: () => {},
      }),
    ),
  );
}

beforeEach(() => {
  scriptedBackend();
  page = documentRoot();
});
afterEach(() => page.remove());

describe("the call button and the proxy", () => {
  it.each<[string, boolean, boolean]>([
    ["a proxy in use gives its reason", true, true],
    ["no proxy: another reason (the channel is still checked)", false, false],
  ])("%s", async (_what, proxyActive, proxyReason) => {
    const beginCall = vi.fn(async () => "call-1");
    await render(proxyActive, beginCall);
    expect(callButton().getAttribute("title") === PROXY_TEXT).toBe(proxyReason);
    await act(async () => callButton().click());
    expect(page.host.textContent?.includes(PROXY_TEXT)).toBe(proxyReason);
    expect(beginCall).not.toHaveBeenCalled();
  });
});
