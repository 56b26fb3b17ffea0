// @vitest-environment jsdom
// Renaming a contact in place on the contacts page, over a scripted backend: an empty field
// offers no save, a name of spaces is refused with the page's own text and keeps the row in
// editing, and a name with spaces around it is sent trimmed, by Enter or by the save button.
import { act, createElement } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ContactsPage } from "../screens/contacts/ContactsPage";
import type { ContactData } from "../screens/main/display";
import { type Backend, documentRoot, type DocumentRoot, scriptedBackend } from "./dom_harness";

let page: DocumentRoot;
let host: HTMLElement;
let backend: Backend;
let refreshes: number;

const ann = { local_id: "c1", display_name: "Ann", trust_status: "unverified" } as ContactData;

beforeEach(async () => {
  backend = scriptedBackend();
  refreshes = 0;
  page = documentRoot();
  host = page.host;
  await page.render(
    createElement(ContactsPage, {
      contacts: [ann],
      pending: [],
      showBack: false,
      onBack: () => {},
      onRefresh: async () => void refreshes++,
      onOpenChat: () => {},
      onAdd: () => {},
    }),
  );
  await act(async () => host.querySelector<HTMLButtonElement>("[data-contact-id=c1] .contact-row-overflow")!.click());
  const rename = [...document.querySelectorAll<HTMLButtonElement>(".chat-context-menu-item")].find((b) => b.textContent === "Rename")!;
  await act(async () => rename.click());
});
afterEach(() => page.remove());

const field = () => host.querySelector<HTMLInputElement>(".contact-row-rename-input");
const saveButton = () => host.querySelector<HTMLButtonElement>(".contact-row-edit-btn[title=Save]");
const pageError = () => host.querySelector(".settings-content > .error")?.textContent ?? null;

async function type(value: string) {
  const el = field()!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const ways: Record<string, () => Promise<void>> = {
  Enter: () => act(async () => void field()!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }))),
  "the save button": () => act(async () => saveButton()!.click()),
};

describe("saving a contact's name in place", () => {
  // [typed name, save disabled, page error, name sent (null: nothing sent)]
  const names: [string, boolean, string | null, string | null][] = [
    ["", true, null, null],
    ["   ", false, "Display name cannot be empty", null],
    [" Bob ", false, null, "Bob"],
  ];
  const cases = names.flatMap(([typed, disabled, error, sent]) =>
    Object.keys(ways).map((way) => [JSON.stringify(typed) + " by " + way, typed, way, disabled, error, sent] as const),
  );
  it.each(cases)("%s", async (_what, typed, way, disabled, error, sent) => {
    expect(field()?.value).toBe("Ann");
    await type(typed);
    expect(saveButton()!.disabled).toBe(disabled);
    await ways[way]();
    expect(pageError()).toBe(error);
    if (sent === null) {
      expect(backend.sent).toEqual([]);
      expect(field()?.value, "the row stays in editing").toBe(typed);
      return;
    }
    expect(backend.sent).toEqual([["rename_contact", { contactId: "c1", displayName: sent }]]);
    await backend.answer("rename_contact", { ok: true, value: null });
    expect(field(), "the row leaves editing").toBeNull();
    expect(refreshes).toBe(1);
  });

  it("clears the refusal when a good name is then saved", async () => {
    await type("  ");
    await ways.Enter();
    expect(pageError()).toBe("Display name cannot be empty");
    await type("Bob");
    await ways.Enter();
    expect(pageError()).toBeNull();
    expect(backend.sent).toEqual([["rename_contact", { contactId: "c1", displayName: "Bob" }]]);
  });
});
