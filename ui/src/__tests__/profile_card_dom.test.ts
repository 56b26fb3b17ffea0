// @vitest-environment jsdom
// The own profile card and photo editors over a scripted backend: mistakes are named at their
// field and nothing is sent; a valid card goes as one record; the backend's refusals are said in
// the editor's own words; the photo goes as base64 and a refused picture says why.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type Reply, useTransport } from "../api/transport";
import { LocaleProvider } from "../app/LocaleProvider";
import { ProfileCardEditor } from "../screens/settings/ProfileCardEditor";
import { cardErrors, type CardForm, formFromCard } from "../screens/settings/profileCardModel";
import { ProfilePhotoEditor } from "../screens/settings/ProfilePhotoEditor";
import { ok, until } from "./scriptedShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
let sent: [string, unknown][];
let replies: Record<string, Reply>;

const refused = (code: string): Reply => ({ ok: false, error: { code, message: code } });
const args = (cmd: string) => sent.filter(([c]) => c === cmd).map(([, a]) => a);
const q = (sel: string) => host.querySelector(sel) as HTMLElement | null;
const all = (sel: string) => [...host.querySelectorAll(sel)] as HTMLElement[];

async function render(element: ReturnType<typeof createElement>) {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root.render(createElement(LocaleProvider, null, element)));
}

async function type(el: HTMLElement | null, value: string) {
  const input = el as HTMLInputElement;
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), "value")!.set!;
  await act(async () => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function choose(el: HTMLElement | null, value: string) {
  const select = el as HTMLSelectElement;
  await act(async () => {
    select.value = value;
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

const click = (el: HTMLElement | null) => act(async () => el!.click());

beforeEach(() => {
  sent = [];
  replies = {};
  vi.spyOn(console, "warn").mockImplementation(() => {});
  useTransport({
    call: (cmd, a) => {
      sent.push([cmd, a]);
      return Promise.resolve(replies[cmd] ?? ok(null));
    },
    reconnect: async () => {},
    insideShell: false,
  });
});
afterEach(() => {
  vi.restoreAllMocks();
  if (root) {
    act(() => root.unmount());
    host.remove();
  }
});

describe("the card's checks", () => {
  const form = (change: (f: CardForm) => void): CardForm => {
    const f = formFromCard({});
    change(f);
    return f;
  };
  const link = (url: string, label = "", type = "website") => ({ type, label, url, visibility: "contacts" as const });
  it.each<[string, CardForm, string[]]>([
    ["the empty card", form(() => {}), []],
    ["141 characters of status", form((f) => (f.status.value = "s".repeat(141))), ["status:tooLong"]],
    ["64 two-byte characters of mood", form((f) => (f.mood.value = "é".repeat(64))), []],
    ["an e-mail without a dot after the at", form((f) => (f.email.value = "a@bc")), ["email:email"]],
    ["an e-mail with a space", form((f) => (f.email.value = "a b@c.d")), ["email:email"]],
    ["a phone with a letter", form((f) => (f.phone.value = "555x")), ["phone:phone"]],
    ["a javascript link", form((f) => f.links.push(link("javascript:alert(1)"))), ["0:linkUrl"]],
    ["a label without an address", form((f) => f.links.push(link("", "me"))), ["0:linkUrlRequired"]],
    ["an empty link", form((f) => f.links.push(link("  "))), []],
    ["a scheme in capitals", form((f) => f.links.push(link("HTTPS://a.example"))), []],
  ])("%s", (_what, f, expected) => {
    expect(cardErrors(f).map((e) => e.at + ":" + e.kind)).toEqual(expected);
  });
});

describe("the card editor", () => {
  it("names a mistake at its field and sends nothing, then sends the fixed card as one record", async () => {
    const saved = vi.fn(async () => {});
    const toast = vi.fn();
    await render(createElement(ProfileCardEditor, { card: { about: { value: "old", visibility: "contacts" }, links: [] }, onSaved: saved, onToast: toast }));
    expect((q("[data-testid=card-about]") as HTMLTextAreaElement).value).toBe("old");
    await type(q("[data-testid=card-about]"), "hello");
    await choose(q("[data-testid=card-about-visibility]"), "favorites_only");
    await click(q("[data-testid=card-add-link]"));
    await type(q("[data-testid=card-link-url]"), "javascript:alert(1)");
    await click(q("[data-testid=card-save]"));
    expect(q("[data-testid=card-link]")!.textContent).toContain("use http, https, tg, tel or mailto");
    expect(args("set_my_profile_extensions")).toEqual([]);

    await type(q("[data-testid=card-link-url]"), "https://example.org");
    await click(q("[data-testid=card-save]"));
    await until("the save", () => saved.mock.calls.length === 1);
    expect(args("set_my_profile_extensions")).toEqual([
      {
        profileExtensions: {
          about: { value: "hello", visibility: "favorites_only" },
          status: { value: "", visibility: "contacts" },
          mood: { value: "", visibility: "contacts" },
          email: { value: "", visibility: "contacts" },
          phone: { value: "", visibility: "contacts" },
          links: [{ type: "website", label: null, url: "https://example.org", visibility: "contacts" }],
        },
      },
    ]);
    expect(toast).toHaveBeenCalledWith("Card saved");
  });

  it.each([
    ["invalid_profile_extensions", "Check field lengths, email, phone and link URL schemes."],
    ["internal", "Could not save profile card. Try again."],
  ])("says the backend's refusal %s in its own words", async (code, text) => {
    replies.set_my_profile_extensions = refused(code);
    const saved = vi.fn(async () => {});
    await render(createElement(ProfileCardEditor, { card: {}, onSaved: saved, onToast: () => {} }));
    await type(q("[data-testid=card-status]"), "busy");
    await click(q("[data-testid=card-save]"));
    await until("the refusal", () => q("[role=alert]") !== null);
    expect(q("[role=alert]")!.textContent).toBe(text);
    expect(saved).not.toHaveBeenCalled();
  });

  it("stops at ten links", async () => {
    await render(createElement(ProfileCardEditor, { card: {}, onSaved: async () => {}, onToast: () => {} }));
    for (let i = 0; i < 10; i++) {
      await click(q("[data-testid=card-add-link]"));
    }
    expect(all("[data-testid=card-link]").length).toBe(10);
    expect(q("[data-testid=card-add-link]")).toBeNull();
    expect(host.textContent).toContain("Up to 10 links are supported.");
  });
});

describe("the photo editor", () => {
  async function pick(file: File) {
    const input = q("[data-testid=profile-photo-input]") as HTMLInputElement;
    Object.defineProperty(input, "files", { configurable: true, value: [file] });
    await act(async () => input.dispatchEvent(new Event("change", { bubbles: true })));
  }

  it("sends the chosen picture as base64 and reads the profile again", async () => {
    const changed = vi.fn(async () => {});
    await render(createElement(ProfilePhotoEditor, { hasPhoto: false, onChanged: changed, fit: async (f: Blob) => f }));
    expect(q("[data-testid=profile-photo-remove]")).toBeNull();
    await pick(new File([new Uint8Array([0xff, 0xd8, 0xff, 0x01])], "me.jpg", { type: "image/jpeg" }));
    await until("the upload", () => changed.mock.calls.length === 1);
    expect(args("set_my_avatar_jpeg")).toEqual([{ jpegBase64: "/9j/AQ==" }]);
  });

  it.each([
    ["invalid_avatar_image", "Could not use this image. Try another file (JPEG, PNG, or WebP under 512×512 px after resize)."],
    ["internal", "Could not update profile photo. Try again."],
  ])("says a refused picture (%s)", async (code, text) => {
    replies.set_my_avatar_jpeg = refused(code);
    const changed = vi.fn(async () => {});
    await render(createElement(ProfilePhotoEditor, { hasPhoto: false, onChanged: changed, fit: async (f: Blob) => f }));
    await pick(new File([new Uint8Array([1, 2, 3])], "x.png", { type: "image/png" }));
    await until("the refusal", () => q("[role=alert]") !== null);
    expect(q("[role=alert]")!.textContent).toBe(text);
    expect(changed).not.toHaveBeenCalled();
  });

  it("removes the photo", async () => {
    const changed = vi.fn(async () => {});
    await render(createElement(ProfilePhotoEditor, { hasPhoto: true, onChanged: changed }));
    await click(q("[data-testid=profile-photo-remove]"));
    await until("the removal", () => changed.mock.calls.length === 1);
    expect(args("clear_my_avatar").length).toBe(1);
  });
});
