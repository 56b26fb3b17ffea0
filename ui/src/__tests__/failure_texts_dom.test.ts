// @vitest-environment jsdom
// What the contact screens show when a command fails, over a scripted backend: the page's own
// failure (an Error) speaks for itself, while a backend failure {code, message}, a text or an
// Error without a message gives the screen's own text, never the backend's English wording.
import { act, createElement, type ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { TrustBanner } from "../screens/chat/ChatHeader";
import { AddContactPage } from "../screens/contacts/AddContactPage";
import { ContactsPage } from "../screens/contacts/ContactsPage";
import type { ContactData } from "../screens/main/display";
import { type Backend, documentRoot, type DocumentRoot, scriptedBackend } from "./dom_harness";

let page: DocumentRoot;
let host: HTMLElement;
let backend: Backend;
let bannerError: string;

const ann: ContactData = { local_id: "c1", display_name: "Ann", trust_status: "pending", fingerprint: "ab".repeat(16) } as ContactData;
const bob: ContactData = { local_id: "c2", display_name: "Bob", trust_status: "blocked" } as ContactData;

const mount = (element: ReactElement) => page.render(element);
async function click(selector: string, text?: string) {
  const found = [...document.querySelectorAll<HTMLElement>(selector)].filter((el) => text === undefined || el.textContent === text);
  expect(found.length, selector + " " + (text ?? "")).toBe(1);
  await act(async () => found[0].click());
}
async function type(selector: string, value: string) {
  const el = host.querySelector<HTMLInputElement | HTMLTextAreaElement>(selector)!;
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
const fail = (cmd: string, error: unknown) => backend.answer(cmd, { ok: false, error });
const text = (selector: string) => host.querySelector(selector)?.textContent ?? null;

type Site = {
  // Mounts the screen and does what sends the command.
  run: () => Promise<void>;
  cmd: string;
  fallback: string;
  // The failure text the screen shows.
  shown: () => string | null;
};

const contactsPage = (contacts: ContactData[]) =>
  mount(
    createElement(ContactsPage, {
      contacts,
      pending: [],
      showBack: false,
      onBack: () => {},
      onRefresh: async () => {},
      onOpenChat: () => {},
      onAdd: () => {},
    }),
  );
const banner = () => mount(createElement(TrustBanner, { contact: ann, hasInbound: false, onRefresh: async () => {}, onError: (e: string) => void (bannerError = e) }));

const sites: [string, Site][] = [
  ["trust banner: verify", { run: async () => (await banner(), click(".trust-banner button", "Trust")), cmd: "verify_contact", fallback: "Verify failed", shown: () => bannerError }],
  [
    "trust banner: reject",
    { run: async () => (await banner(), click(".trust-banner button", "Reject")), cmd: "reject_contact_request", fallback: "The action failed. Please try again.", shown: () => bannerError },
  ],
  [
    "trust banner: block",
    { run: async () => (await banner(), click(".trust-banner button", "Block")), cmd: "block_contact", fallback: "The action failed. Please try again.", shown: () => bannerError },
  ],
  [
    "contacts page: block",
    {
      run: async () => {
        await contactsPage([{ ...ann, trust_status: "unverified" }]);
        await click("[data-contact-id=c1] .contact-row-overflow");
        await click(".chat-context-menu-item", "Block");
      },
      cmd: "block_contact",
      fallback: "The action failed. Please try again.",
      shown: () => text(".settings-content > .error"),
    },
  ],
  [
    "contacts page: unblock",
    {
      run: async () => {
        await contactsPage([bob]);
        await click("[data-contact-id=c2] .contact-row-overflow");
        await click(".chat-context-menu-item", "Unblock");
      },
      cmd: "unblock_contact",
      fallback: "The action failed. Please try again.",
      shown: () => text(".settings-content > .error"),
    },
  ],
  [
    "contacts page: rename",
    {
      run: async () => {
        await contactsPage([bob]);
        await click("[data-contact-id=c2] .contact-row-overflow");
        await click(".chat-context-menu-item", "Rename");
        await type(".contact-row-rename-input", "Robert");
        await click(".contact-row-edit-btn[title=Save]");
      },
      cmd: "rename_contact",
      fallback: "The action failed. Please try again.",
      shown: () => text(".settings-content > .error"),
    },
  ],
  [
    "contacts page: delete",
    {
      run: async () => {
        await contactsPage([bob]);
        await click("[data-contact-id=c2] .contact-row-overflow");
        await click(".chat-context-menu-item", "Delete");
        await click(".modal .btn-destructive");
      },
      cmd: "delete_contact",
      fallback: "Could not delete the contact",
      shown: () => text(".modal .error"),
    },
  ],
  [
    "add contact",
    {
      run: async () => {
        await mount(createElement(AddContactPage, { showBack: false, onBack: () => {}, onAdded: async () => {}, onRefresh: async () => {} }));
        await type("[data-testid=invite-input]", "halvo:1:abc");
        await act(async () => host.querySelector("form.add-contact-form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
      },
      cmd: "add_contact",
      fallback: "Invalid invite string",
      shown: () => text(".add-contact-form .error"),
    },
  ],
];

// [failure, what is shown; null for the site's own text]
const failures: [string, unknown, string | null][] = [
  ["the page's own failure", new Error("connection to Halvo lost"), "connection to Halvo lost"],
  ["the page's failure without a message", new Error(""), null],
  ["a backend failure", { code: "contact_not_found", message: "contact not found" }, null],
  ["a backend failure without a message", { code: "internal" }, null],
  ["a text", "connection to Halvo lost", null],
];

beforeEach(() => {
  bannerError = "";
  backend = scriptedBackend();
  page = documentRoot();
  host = page.host;
});
afterEach(() => page.remove());

describe.each(sites)("%s", (_site, site) => {
  it.each(failures)("%s", async (_what, error, shown) => {
    await site.run();
    await fail(site.cmd, error);
    expect(site.shown()).toBe(shown ?? site.fallback);
  });
});
