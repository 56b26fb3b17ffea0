// @vitest-environment jsdom
// The chat header's menu button in a document, over a backend that never answers: the button
// opens the menu and, pressed again the way a pointer does (press, then click), closes it; a press
// elsewhere or Escape closes it too, and a press inside the menu does not.
import { act, createElement } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { MyProfile } from "../app/types";
import { ChatPane } from "../screens/chat/ChatPane";
import type { ChatRowData, ContactData } from "../screens/main/display";
import { documentRoot, type DocumentRoot, scriptedBackend } from "./dom_harness";

let page: DocumentRoot;
let host: HTMLElement;

const contact: ContactData = { local_id: "c1", display_name: "Ann", trust_status: "verified", public_key: "pk-ann" } as ContactData;
const chat: ChatRowData = { id: "chat1", chat_type: "direct", member_contact_ids: ["c1"] } as ChatRowData;
const profile = { public_id: "me", public_key: "pk-me", display_name: "Me" } as unknown as MyProfile;

const button = () => host.querySelector<HTMLButtonElement>(".chat-header-menu-btn")!;
const menu = () => document.querySelector(".chat-header-menu");

// What a pointer does: pointerdown and mousedown on the element, then a click on it.
async function press(el: Element) {
  await act(async () => {
    el.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true, cancelable: true }));
    el.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true }));
  });
  await act(async () => {
    el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
  });
}

beforeEach(async () => {
  scriptedBackend();
  page = documentRoot();
  host = page.host;
  await page.render(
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
  );
});
afterEach(() => page.remove());

describe("the chat header menu", () => {
  const closers: [string, () => Promise<void>, boolean][] = [
    ["its own button closes it", () => press(button()), false],
    ["a press elsewhere closes it", () => press(host.querySelector(".chat-header-name")!), false],
    ["Escape closes it", async () => act(async () => void document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }))), false],
    ["a press inside it keeps it", () => press(menu()!), true],
  ];
  it.each(closers)("%s", async (_what, close, stays) => {
    await press(button());
    expect(menu()).not.toBeNull();
    expect(button().getAttribute("aria-expanded")).toBe("true");
    await close();
    expect(menu() !== null).toBe(stays);
    expect(button().getAttribute("aria-expanded")).toBe(String(stays));
  });

  it("opens again after its button closed it", async () => {
    await press(button());
    await press(button());
    await press(button());
    expect(menu()).not.toBeNull();
  });
});
