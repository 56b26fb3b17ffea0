// @vitest-environment jsdom
// What the chat screens say and how their dialogs take the keyboard, over a scripted backend:
// the dialogs close on Escape and take the focus; the trust banner speaks of a
// contact request only once one went out; an invite is checked as it is pasted, a refused one
// cannot be added, and a new invite brings its own name.
import { act, createElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ELIGIBILITY_KEYS } from "../calls/callModel";
import { TrustBanner } from "../screens/chat/ChatHeader";
import { ChatStatisticsDialog, ContactProfileDialog } from "../screens/chat/ChatInfoDialogs";
import { AddContactPage } from "../screens/contacts/AddContactPage";
import { ContactsPage } from "../screens/contacts/ContactsPage";
import { DeleteChatDialog } from "../screens/main/DeleteChatDialog";
import type { ContactData } from "../screens/main/display";
import { type Backend, documentRoot, type DocumentRoot, scriptedBackend } from "./dom_harness";

let backend: Backend;
let page: DocumentRoot;

const ann = { local_id: "c1", display_name: "Ann", trust_status: "unverified", fingerprint: "ab".repeat(16), last_seen_at: null } as ContactData;

beforeEach(() => {
  backend = scriptedBackend();
  page = documentRoot();
});
afterEach(() => {
  page.remove();
  vi.useRealTimers();
});

const press = (key: string) => act(async () => void window.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true })));

describe("the chat screens' dialogs", () => {
  // [dialog, the element given its close callback, what has the focus when it opens]
  it.each<[string, (onClose: () => void) => ReturnType<typeof createElement>, string]>([
    ["the contact's profile", (onClose) => createElement(ContactProfileDialog, { contact: ann, onClose }), ".modal-close"],
    ["the chat statistics", (onClose) => createElement(ChatStatisticsDialog, { chatId: "chat1", onClose }), ".modal-close"],
    ["the chat deletion", (onCancel) => createElement(DeleteChatDialog, { selfChat: false, onCancel, onConfirm: async () => {} }), ".modal-actions button:not(.btn-destructive)"],
  ])("%s closes on Escape and has the focus when it opens", async (_what, dialog, focused) => {
    const onClose = vi.fn();
    await page.render(dialog(onClose));
    expect(document.activeElement).toBe(page.host.querySelector(focused));
    await press("a");
    expect(onClose).not.toHaveBeenCalled();
    await press("Escape");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("the contact deletion question closes on Escape", async () => {
    const bob = { local_id: "c2", display_name: "Bob", trust_status: "blocked" } as ContactData;
    await page.render(
      createElement(ContactsPage, { contacts: [bob], pending: [], showBack: false, onBack: () => {}, onRefresh: async () => {}, onOpenChat: () => {}, onAdd: () => {} }),
    );
    await act(async () => page.host.querySelector<HTMLElement>("[data-contact-id=c2] .contact-row-overflow")!.click());
    const item = [...document.querySelectorAll<HTMLElement>(".chat-context-menu-item")].find((el) => el.textContent === "Delete")!;
    await act(async () => item.click());
    expect(page.host.querySelector(".modal[role=dialog]")).not.toBeNull();
    await press("Escape");
    expect(page.host.querySelector(".modal[role=dialog]")).toBeNull();
  });
});

describe("the trust banner", () => {
  it.each<[string, boolean, string]>([
    ["before the first message no request went out yet", false, "Your contact request goes out with your first message. It is delivered when the other person is online."],
    ["after a message the request is on its way", true, "The other person hasn't been online yet — they may not have accepted your contact request. Your messages will be delivered once they appear."],
  ])("%s", async (_what, hasOutbound, text) => {
    await page.render(createElement(TrustBanner, { contact: ann, hasInbound: false, hasOutbound, onRefresh: async () => {}, onError: () => {} }));
    expect(page.host.querySelector(".trust-banner-help")?.textContent).toBe(text);
  });

  it("the call button of an unverified contact says what makes a call possible, not that one failed", () => {
    expect(ELIGIBILITY_KEYS.unverified).toBe("calls.eligibility.unverified");
  });
});

describe("adding a contact from an invite", () => {
  const good = "halvo:1:" + "A".repeat(60);
  async function typeInvite(value: string) {
    const el = page.host.querySelector<HTMLTextAreaElement>("[data-testid=invite-input]")!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(el, value);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });
  }
  const add = () => page.host.querySelector<HTMLButtonElement>(".add-contact-submit")!;
  const errorText = () => page.host.querySelector("[data-testid=invite-error]")?.textContent ?? null;
  const nameField = () => page.host.querySelector<HTMLInputElement>("[data-testid=invite-name]")!;
  const wait = (ms: number) => act(async () => void vi.advanceTimersByTime(ms));
  const mount = async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await page.render(createElement(AddContactPage, { showBack: false, onBack: () => {}, onAdded: async () => {}, onRefresh: async () => {} }));
    // The own invite the panel asks for is not what these cases are about.
    backend.calls = backend.calls.filter((c) => c.cmd !== "generate_invite_with_routing");
  };

  // [case, pasted text, checked by the program]
  const refused: [string, string, boolean][] = [
    ["garbage", "hello there", false],
    ["a truncated invite", good.slice(0, 20), true],
    ["one character flipped", good.slice(0, -1) + "B", true],
    ["200,000 characters", "halvo:1:" + "x".repeat(200000), true],
  ];
  it.each(refused)("%s is refused before Add", async (_what, text, checked) => {
    await mount();
    await typeInvite(text);
    await wait(200);
    if (checked) {
      expect(backend.calls.map((c) => c.cmd)).toEqual(["parse_invite_string"]);
      await backend.answer("parse_invite_string", { ok: false, error: { code: "invalid_invite_string", message: "invalid invite string" } });
    }
    expect(errorText()).toBe("Invalid invite string");
    expect(add().disabled).toBe(true);
    await act(async () => page.host.querySelector("form.add-contact-form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    expect(backend.sent.filter(([cmd]) => cmd === "add_contact")).toEqual([]);
  });

  it("a valid invite can be added, and the next invite replaces the last one's name", async () => {
    await mount();
    await typeInvite(good);
    await wait(200);
    await backend.answer("parse_invite_string", { ok: true, value: { fingerprint: "fp-ann", suggested_display_name: "Ann" } });
    expect(errorText()).toBeNull();
    expect(add().disabled).toBe(false);
    expect(nameField().value).toBe("Ann");
    // Another person's invite without a suggested name: the field is emptied, not left as "Ann".
    await typeInvite(good + "C");
    await wait(200);
    await backend.answer("parse_invite_string", { ok: true, value: { fingerprint: "fp-bob", suggested_display_name: null } });
    expect(nameField().value).toBe("");
    // A refused invite takes its suggested name with it, too.
    await typeInvite(good + "D");
    await wait(200);
    await backend.answer("parse_invite_string", { ok: true, value: { fingerprint: "fp-cy", suggested_display_name: "Cy" } });
    expect(nameField().value).toBe("Cy");
    await typeInvite("garbage");
    expect(nameField().value).toBe("");
  });
});
