// @vitest-environment jsdom
// The input menu on the composer's text field and on the add-contact invite box: a right click or
// a touch held 550 ms opens it, and what Paste, Cut and Clear do reaches the screen's own state
// (the composer sends the pasted text, the page adds the pasted invite), not only the element.
import { act, createElement, type ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Composer } from "../screens/chat/Composer";
import { AddContactPage } from "../screens/contacts/AddContactPage";
import { type Backend, documentRoot, type DocumentRoot, scriptedBackend } from "./dom_harness";

let page: DocumentRoot;
let host: HTMLElement;
let backend: Backend;
let clipboard: string;
let sent: string[];

const mount = (element: ReactElement) => page.render(element);
async function type(el: HTMLTextAreaElement, value: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
const menu = () => document.querySelector<HTMLElement>("[role=menu].chat-context-menu");
const items = () => [...(menu()?.querySelectorAll<HTMLButtonElement>("[role=menuitem]") ?? [])].map((b) => b.textContent + (b.disabled ? " (off)" : ""));
async function choose(label: string) {
  const item = [...menu()!.querySelectorAll<HTMLButtonElement>("[role=menuitem]")].find((b) => b.textContent === label)!;
  await act(async () => item.click());
}
async function rightClick(el: Element) {
  await act(async () => void el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 40, clientY: 50 })));
}

type Field = {
  mount: () => Promise<void>;
  field: () => HTMLTextAreaElement;
  // Hands the field's text to the screen's own action and gives what that action got.
  submit: () => Promise<string | undefined>;
};

const fields: [string, Field][] = [
  [
    "composer",
    {
      mount: () =>
        mount(
          createElement(Composer, {
            quote: null,
            onClearQuote: () => {},
            onSend: async (text: string) => void sent.push(text),
            onSendFile: () => {},
            onTooLarge: () => {},
            onFocused: () => {},
          }),
        ),
      field: () => host.querySelector<HTMLTextAreaElement>("[data-testid=composer-input]")!,
      submit: async () => {
        await act(async () => host.querySelector<HTMLButtonElement>(".send-btn")!.click());
        return sent.pop();
      },
    },
  ],
  [
    "invite box",
    {
      mount: () => mount(createElement(AddContactPage, { showBack: false, onBack: () => {}, onAdded: async () => {}, onRefresh: async () => {} })),
      field: () => host.querySelector<HTMLTextAreaElement>("[data-testid=invite-input]")!,
      submit: async () => {
        const button = host.querySelector<HTMLButtonElement>(".add-contact-submit")!;
        if (button.disabled) {
          return undefined;
        }
        await act(async () => button.click());
        const add = backend.sent.filter(([cmd]) => cmd === "add_contact").pop();
        return (add?.[1] as { inviteString?: string } | undefined)?.inviteString;
      },
    },
  ],
];

beforeEach(() => {
  clipboard = "";
  sent = [];
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: {
      readText: async () => clipboard,
      writeText: async (text: string) => void (clipboard = text),
    },
  });
  backend = scriptedBackend();
  page = documentRoot();
  host = page.host;
});
afterEach(() => {
  page.remove();
  vi.useRealTimers();
});

describe.each(fields)("the input menu on the %s", (_name, f) => {
  it("opens on a right click with every item, those needing text off while empty", async () => {
    await f.mount();
    expect(f.field().classList.contains("input-context-menu-enabled")).toBe(true);
    await rightClick(f.field());
    expect(items()).toEqual(["Paste", "Copy (off)", "Cut (off)", "Clear (off)"]);
  });

  it("pastes over the selection, and the screen's action gets the pasted text", async () => {
    await f.mount();
    await type(f.field(), "halvo:OLD tail");
    f.field().setSelectionRange(6, 9);
    clipboard = "1:new";
    await rightClick(f.field());
    await choose("Paste");
    expect(menu()).toBeNull();
    expect(f.field().value).toBe("halvo:1:new tail");
    expect(f.field().selectionStart).toBe(11);
    expect(await f.submit()).toBe("halvo:1:new tail");
  });

  it("cuts the whole text when nothing is selected, and clears", async () => {
    await f.mount();
    await type(f.field(), "halvo:abc");
    f.field().setSelectionRange(3, 3);
    await rightClick(f.field());
    await choose("Cut");
    expect(clipboard).toBe("halvo:abc");
    expect(f.field().value).toBe("");
    await type(f.field(), "halvo:xyz");
    await rightClick(f.field());
    await choose("Clear");
    expect(f.field().value).toBe("");
    // The screen saw the field empty: nothing is sent.
    expect(await f.submit()).toBeUndefined();
  });

  it("opens on a touch held 550 ms, not on one that moves away first, and stays open after the lift", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await f.mount();
    const touch = (type: string, x: number, y: number) =>
      act(async () => {
        const event = new Event(type, { bubbles: true }) as Event & { touches: unknown };
        Object.defineProperty(event, "touches", { value: [{ clientX: x, clientY: y }] });
        f.field().dispatchEvent(event);
      });
    await touch("touchstart", 20, 20);
    await touch("touchmove", 29, 20);
    await act(async () => void vi.advanceTimersByTime(600));
    expect(menu()).toBeNull();
    await touch("touchstart", 20, 20);
    await act(async () => void vi.advanceTimersByTime(549));
    expect(menu()).toBeNull();
    await act(async () => void vi.advanceTimersByTime(1));
    expect(menu()).not.toBeNull();
    // The lift, then the mouse events the browser derives from the touch, on the field.
    await touch("touchend", 20, 20);
    await act(async () => {
      for (const type of ["mousedown", "mouseup", "click"]) {
        f.field().dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, clientX: 20, clientY: 20 }));
      }
    });
    expect(menu()).not.toBeNull();
    // A touch elsewhere closes it.
    await act(async () => void document.body.dispatchEvent(new Event("touchstart", { bubbles: true })));
    expect(menu()).toBeNull();
  });
});
