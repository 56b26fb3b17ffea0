// @vitest-environment jsdom
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useSteadyFlag } from "../device/platform";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Renders the hook over a flag the test changes, on virtual time.
function harness() {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  let value = false;
  function Probe(props: { flag: boolean }) {
    value = useSteadyFlag(props.flag, 10000);
    return null;
  }
  return {
    set(flag: boolean) {
      act(() => root.render(createElement(Probe, { flag })));
    },
    get value() {
      return value;
    },
    wait(ms: number) {
      act(() => {
        vi.advanceTimersByTime(ms);
      });
    },
    becomeVisible() {
      act(() => {
        document.dispatchEvent(new Event("visibilitychange"));
      });
    },
    done() {
      act(() => root.unmount());
    },
  };
}

describe("useSteadyFlag", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  type Step = ["set", boolean] | ["wait", number] | ["visible"];
  it.each<[string, Step[], boolean]>([
    ["never connected: false from the start", [["set", false]], false],
    ["never connected: still false after a while", [["set", false], ["wait", 3000]], false],
    ["never connected: a visible page claims nothing", [["set", false], ["visible"]], false],
    ["connected now", [["set", false], ["set", true]], true],
    ["lost 9 s ago: still held", [["set", true], ["set", false], ["wait", 9000]], true],
    ["lost 10 s ago: dropped", [["set", true], ["set", false], ["wait", 10000]], false],
    ["back before the hold ends: stays", [["set", true], ["set", false], ["wait", 5000], ["set", true], ["wait", 20000]], true],
    ["visible again after the drop: held once more", [["set", true], ["set", false], ["wait", 10000], ["visible"], ["wait", 9000]], true],
    ["visible again after the drop: drops after the new hold", [["set", true], ["set", false], ["wait", 10000], ["visible"], ["wait", 10000]], false],
  ])("%s", (_, steps, expected) => {
    Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
    const h = harness();
    for (const step of steps) {
      if (step[0] === "set") {
        h.set(step[1]);
      } else if (step[0] === "wait") {
        h.wait(step[1]);
      } else {
        h.becomeVisible();
      }
    }
    expect(h.value).toBe(expected);
    h.done();
  });
});
