// A program whose data folder is on a small tmpfs that fills up: a text sent then is refused,
// the page says the disk is full and the text stays in the composer. The contact comes from the
// invite of a second program started only to make it.
//
// Run by tests/netns/netns_bench.sh as its one program, inside a mount namespace of its own
// (unshare -m), so that the tmpfs is seen by nobody else:
//
//   unshare -m --propagation private node full_disk_e2e.mjs <path to halvo> <artefact folder>
import { spawnSync } from "node:child_process";
import { closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { catalogueText, checkList, endRun, ipcCall, launchChromium, startServe, waitFor } from "./harness.mjs";

const program = process.argv[2];
const artefacts = process.argv[3] || join(tmpdir(), "halvo-full-disk-artefacts");
const here = dirname(fileURLToPath(import.meta.url));
const text = catalogueText(JSON.parse(readFileSync(join(here, "..", "src", "i18n", "en.json"), "utf8")));
const work = mkdtempSync(join(tmpdir(), "halvo-full-disk-e2e-"));
mkdirSync(artefacts, { recursive: true });
const { check, failures } = checkList();
const children = [];
const browsers = [];
const small = join(work, "small");

// Writes zeros into `path` until the file system refuses; gives the bytes written.
function fill(path) {
  const fd = openSync(path, "w");
  const block = Buffer.alloc(1 << 16);
  let written = 0;
  try {
    for (;;) {
      written += writeSync(fd, block);
    }
  } catch (error) {
    if (error.code !== "ENOSPC") {
      throw error;
    }
  } finally {
    closeSync(fd);
  }
  return written;
}

try {
  mkdirSync(small);
  const mounted = spawnSync("mount", ["-t", "tmpfs", "-o", "size=48m", "tmpfs", small], { encoding: "utf8" });
  if (mounted.status !== 0) {
    console.error("full_disk_e2e: cannot mount a tmpfs: " + mounted.stderr);
    process.exit(77);
  }
  const browser = await launchChromium(chromium);
  browsers.push(browser);
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const page = await context.newPage();
  page.on("pageerror", (error) => failures.push("page error: " + String(error)));

  // The contact's invite, from a program that stops again.
  const other = startServe(program, { dataDir: join(work, "other"), home: work, stderr: "ignore" });
  children.push(other.child);
  await page.goto(await other.url);
  await page.waitForSelector(".auth-create-title", { timeout: 20000 });
  check((await ipcCall(page, "create_local_profile", { displayName: "Bob", masterPassword: "correct horse", uiLocale: "en" })).ok, "the contact's program makes its profile");
  const invite = (await ipcCall(page, "generate_invite_string", {})).value;
  check(typeof invite === "string" && invite.startsWith("halvo:"), "the contact's invite");
  other.child.kill("SIGTERM");
  await other.exited;

  // The program under test, its data on the small tmpfs.
  const run = startServe(program, { dataDir: join(small, "data"), home: work });
  children.push(run.child);
  await page.goto(await run.url);
  await page.waitForSelector(".auth-create-title", { timeout: 20000 });
  check((await ipcCall(page, "create_local_profile", { displayName: "Alice", masterPassword: "correct horse", uiLocale: "en" })).ok, "Alice makes her profile");
  await page.reload();
  await page.waitForSelector("[data-testid=main-layout]", { timeout: 30000 });
  await page.click("[data-testid=open-add-contact]");
  await page.fill("[data-testid=invite-input]", invite);
  await page.waitForSelector("[data-testid=invite-preview]", { timeout: 10000 });
  await page.click(".add-contact-submit");
  await page.waitForSelector("[data-testid=chat-view]", { timeout: 15000 });

  // A text goes out while there is room; then the disk fills and the next one is refused.
  await page.click("[data-testid=composer-input]");
  await page.keyboard.type("while there is room");
  await page.keyboard.press("Enter");
  await waitFor(page, () => [...document.querySelectorAll(".message-row.outbound")].some((r) => !r.dataset.messageId.startsWith("optimistic-")), null, "the first text stored", 15000);
  const filled = fill(join(small, "filler"));
  check(filled > 0, "the tmpfs is full after " + filled + " more bytes");
  await page.keyboard.type("no room for me");
  await page.keyboard.press("Enter");
  const toast = await waitFor(page, () => document.querySelector(".toast")?.textContent || "", null, "the refusal's toast", 20000);
  check(toast === text("chat.diskFull"), "the page says the disk is full: " + toast);
  check((await page.inputValue("[data-testid=composer-input]")) === "no room for me", "the refused text is back in the composer");
  await page.screenshot({ path: join(artefacts, "full-disk.png") });

  // With room again, the same text goes out.
  rmSync(join(small, "filler"));
  await page.keyboard.press("Enter");
  await waitFor(page, () => [...document.querySelectorAll(".message-row.outbound .message-text")].some((n) => n.textContent === "no room for me") &&
    ![...document.querySelectorAll(".message-row.outbound")].some((r) => r.dataset.messageId.startsWith("optimistic-")), null, "the text stored once there is room", 20000);
  check(true, "with room again the text is sent");
} catch (error) {
  failures.push(String(error));
  console.error(error);
} finally {
  await endRun({ browsers, children, work: join(work, "other") });
  spawnSync("umount", ["-l", small]);
  rmSync(work, { recursive: true, force: true });
}
console.log("screenshots in " + artefacts);
process.exit(failures.length === 0 ? 0 : 1);
