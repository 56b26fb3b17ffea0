// @vitest-environment jsdom
// One long-press and right-click handler for the rows of a list: the pressed row is found from
// the event's target, the click that ends a press which opened a menu is swallowed on its row,
// and a click elsewhere in the list (on the menu it opened) still acts.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LONG_PRESS_MS, useRowLongPress } from "../components/longPress";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Seen = { menus: [string, number, number][]; clicks: string[] };

function List({ seen }: { seen: Seen }) {
  const press = useRowLongPress(
    (target) => (target instanceof Element ? (target.closest("[data-row]")?.getAttribute("data-row") ?? null) : null),
    (row, x, y) => seen.menus.push([row, x, y]),
  );
  return createElement(
    "div",
    press,
    ...["r1", "r2"].map((id) =>
      createElement("p", { key: id, "data-row": id, onClick: () => seen.clicks.push(id) }, createElement("span", null, id)),
    ),
    createElement("button", { key: "menu", onClick: () => seen.clicks.push("menu") }, "menu"),
  );
}

function pointer(type: string, target: Element, x: number, y: number) {
  const event = new MouseEvent(type, { bubbles: true, clientX: x, clientY: y });
  Object.defineProperty(event, "pointerType", { value: "touch" });
  target.dispatchEvent(event);
}

describe("row long press", () => {
  let host: HTMLDivElement;
  let root: Root;
  let seen: Seen;
  const at = (selector: string) => host.querySelector(selector)!;

  beforeEach(() => {
    vi.useFakeTimers();
    seen = { menus: [], clicks: [] };
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    act(() => root.render(createElement(List, { seen })));
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    vi.useRealTimers();
  });

  // [case, pressed element, whether the press is held past the limit, what is clicked after,
  //  menus opened, clicks that acted]
  it.each<[string, string, boolean, string, [string, number, number][], string[]]>([
    ["a touch held on a row opens that row's menu and its ending click is swallowed", "[data-row=r2] span", true, "[data-row=r2] span", [["r2", 7, 9]], []],
    ["after the menu opened, a click outside the rows still acts", "[data-row=r1]", true, "button", [["r1", 7, 9]], ["menu"]],
    ["a click outside the rows uses up the mark: the next row click acts", "[data-row=r1]", true, "button+[data-row=r1]", [["r1", 7, 9]], ["menu", "r1"]],
    ["a short touch opens nothing and its click acts", "[data-row=r1]", false, "[data-row=r1]", [], ["r1"]],
    ["a touch held outside the rows opens nothing", "button", true, "button", [], ["menu"]],
  ])("%s", (_, pressed, held, clicked, menus, clicks) => {
    act(() => {
      pointer("pointerdown", at(pressed), 7, 9);
      vi.advanceTimersByTime(held ? LONG_PRESS_MS + 10 : LONG_PRESS_MS - 100);
      pointer("pointerup", at(pressed), 7, 9);
      for (const selector of clicked.split("+")) {
        at(selector).dispatchEvent(new MouseEvent("click", { bubbles: true }));
      }
    });
    expect(seen.menus).toEqual(menus);
    expect(seen.clicks).toEqual(clicks);
  });

  it.each<[string, string, [string, number, number][], boolean]>([
    ["a right click on a row opens its menu instead of the page's", "[data-row=r1] span", [["r1", 3, 4]], true],
    ["a right click outside the rows is left alone", "button", [], false],
  ])("%s", (_, target, menus, prevented) => {
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 3, clientY: 4 });
    act(() => {
      at(target).dispatchEvent(event);
    });
    expect(seen.menus).toEqual(menus);
    expect(event.defaultPrevented).toBe(prevented);
  });
});
