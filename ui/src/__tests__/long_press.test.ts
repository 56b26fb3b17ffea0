import { describe, expect, it } from "vitest";
import { LONG_PRESS_MS, LongPressTracker, type PressTimers } from "../components/longPress";

// Virtual time: timers run when the test moves the clock past them.
class ManualTimers implements PressTimers {
  now = 0;
  private next = 1;
  private readonly due = new Map<number, { at: number; run: () => void }>();
  set(run: () => void, ms: number): number {
    const id = this.next++;
    this.due.set(id, { at: this.now + ms, run });
    return id;
  }
  clear(id: number): void {
    this.due.delete(id);
  }
  advance(ms: number): void {
    this.now += ms;
    for (const [id, timer] of [...this.due]) {
      if (timer.at <= this.now) {
        this.due.delete(id);
        timer.run();
      }
    }
  }
}

type Step = ["down", string, number, number] | ["move", number, number] | ["up"] | ["wait", number];

describe("long press", () => {
  it.each<[string, Step[], [number, number][], boolean]>([
    ["a touch held 600 ms opens at the press point", [["down", "touch", 10, 20], ["wait", 600]], [[10, 20]], true],
    ["a pen counts like a touch", [["down", "pen", 5, 5], ["wait", LONG_PRESS_MS]], [[5, 5]], true],
    ["a mouse press opens nothing", [["down", "mouse", 10, 20], ["wait", 2000]], [], false],
    ["a touch lifted at 500 ms opens nothing", [["down", "touch", 10, 20], ["wait", 500], ["up"], ["wait", 500]], [], false],
    ["moving 9 px before 550 ms opens nothing", [["down", "touch", 10, 20], ["wait", 300], ["move", 19, 20], ["wait", 500]], [], false],
    ["moving 8 px keeps the press", [["down", "touch", 10, 20], ["move", 18, 20], ["wait", 600]], [[10, 20]], true],
    ["moving after the menu opened changes nothing", [["down", "touch", 0, 0], ["wait", 600], ["move", 100, 100]], [[0, 0]], true],
    ["a second press starts over", [["down", "touch", 0, 0], ["wait", 300], ["down", "touch", 50, 50], ["wait", 300]], [], false],
  ])("%s", (_, steps, opened, swallowed) => {
    const timers = new ManualTimers();
    const seen: [number, number][] = [];
    const tracker = new LongPressTracker((x, y) => seen.push([x, y]), timers);
    for (const step of steps) {
      if (step[0] === "down") {
        tracker.down(step[1], step[2], step[3]);
      } else if (step[0] === "move") {
        tracker.move(step[1], step[2]);
      } else if (step[0] === "up") {
        tracker.stop();
      } else {
        timers.advance(step[1]);
      }
    }
    expect(seen).toEqual(opened);
    expect(tracker.takeClick()).toBe(swallowed);
    // Only the click that ends the press is swallowed.
    expect(tracker.takeClick()).toBe(false);
  });
});
