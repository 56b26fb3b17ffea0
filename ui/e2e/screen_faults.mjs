// Checks that run inside the page (each passed to page.evaluate, so each stands alone): texts
// drawn over other texts or over controls, texts cut by their box, and colour variables that a
// rule on screen reads but nothing defines. Shared by the screen walk and its own self-test.

// Text boxes that overlap another text box or a control, among what is on top at that spot (a
// text covered by a dialog or a sticky header is not drawn, so it cannot collide).
export function overlapFaults() {
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    const s = getComputedStyle(el);
    return r.width > 2 && r.height > 2 && s.visibility !== "hidden" && s.display !== "none" && Number(s.opacity) > 0.05;
  };
  const describe = (el) => {
    const cls = typeof el.className === "string" && el.className ? "." + el.className.trim().split(/\s+/).join(".") : "";
    return el.tagName.toLowerCase() + cls + " “" + (el.textContent || "").trim().slice(0, 30) + "”";
  };
  const onTop = (el, r) => {
    const x = Math.min(Math.max(r.left + r.width / 2, 0), innerWidth - 1);
    const y = Math.min(Math.max(r.top + r.height / 2, 0), innerHeight - 1);
    const hit = document.elementFromPoint(x, y);
    return !!hit && (hit === el || el.contains(hit) || hit.contains(el));
  };
  // The part of `rect` that the clipping ancestors of `el` show, or null when none shows.
  const clipped = (el, rect) => {
    let left = rect.left;
    let top = rect.top;
    let right = rect.right;
    let bottom = rect.bottom;
    for (let a = el; a && a !== document.documentElement; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX === "visible" && s.overflowY === "visible") {
        continue;
      }
      const b = a.getBoundingClientRect();
      if (s.overflowX !== "visible") {
        left = Math.max(left, b.left);
        right = Math.min(right, b.right);
      }
      if (s.overflowY !== "visible") {
        top = Math.max(top, b.top);
        bottom = Math.min(bottom, b.bottom);
      }
    }
    return right - left > 2 && bottom - top > 2 ? { left, top, right, bottom, width: right - left, height: bottom - top } : null;
  };
  const texts = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!el || !node.textContent.trim() || el.closest("input, textarea, select, svg, script, style, .visually-hidden, .qr-code")) {
      continue;
    }
    if (!visible(el)) {
      continue;
    }
    const range = document.createRange();
    range.selectNodeContents(node);
    for (const whole of range.getClientRects()) {
      // What a box that clips or scrolls lets show of the text.
      const r = clipped(el, whole);
      if (!r) {
        continue;
      }
      if (r.width > 2 && r.height > 2 && r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth && onTop(el, r)) {
        texts.push({ el, r });
      }
    }
  }
  const controls = [...document.querySelectorAll("button, input:not([type=hidden]), select, textarea, [role=switch], [role=button], .halvo-switch-track")]
    .filter((el) => visible(el) && !el.closest(".visually-hidden"))
    .map((el) => ({ el, r: el.getBoundingClientRect() }))
    .filter(({ el, r }) => onTop(el, r));
  // Glyph boxes are taller than their lines in tight headings, so two lines touch by a few pixels
  // without any glyph over another: an overlap counts from a third of the lower box.
  const overlap = (a, b) =>
    Math.min(a.right, b.right) - Math.max(a.left, b.left) > 3 &&
    Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > Math.max(3, Math.min(a.height, b.height) / 3);
  // A menu, dialog or popover covers the page by design: texts collide only within one layer.
  const LAYERS = ".chat-context-menu, .floating-menu, .modal-backdrop, .upload-placeholder-backdrop, .qr-fullscreen, .toast, " +
    ".emoji-picker-popover, .media-viewer-backdrop, .call-overlay, .security-overflow-menu, .proxy-tip";
  const layer = (el) => el.closest(LAYERS) || document.body;
  for (const item of [...texts]) {
    item.layer = layer(item.el);
  }
  const faults = new Set();
  for (let i = 0; i < texts.length; i++) {
    for (let j = i + 1; j < texts.length; j++) {
      const a = texts[i];
      const b = texts[j];
      if (a.el !== b.el && a.layer === b.layer && overlap(a.r, b.r)) {
        faults.add("text over text: " + describe(a.el) + " / " + describe(b.el));
      }
    }
    for (const c of controls) {
      const t = texts[i];
      // A control's own text stands inside it by design.
      if (c.el.contains(t.el) || layer(c.el) !== t.layer) {
        continue;
      }
      if (overlap(t.r, c.r)) {
        faults.add("text under a control: " + describe(t.el) + " / " + describe(c.el));
      }
    }
  }
  return [...faults];
}

// Texts wider or taller than the box that clips them, names and previews cut with an ellipsis
// excepted (the user's own texts, which the page shortens on purpose).
export function cutTextFaults() {
  const USER_TEXT = ".chat-row-title-text, .chat-row-subtitle, .profile-name, .sidebar-profile-name, .profile-selector-name, " +
    ".attachment-name, .composer-attachment-chip-name, .composer-quote-chip-text, .message-author-name, .chat-header-presence, .contact-row-presence, .request-id";
  const faults = new Set();
  for (const el of document.querySelectorAll("body *")) {
    if (el.closest("input, textarea, select, svg, .visually-hidden, .virtual-list > *:not(.virtual-row)")) {
      continue;
    }
    const s = getComputedStyle(el);
    if (s.display === "none" || s.visibility === "hidden" || el.clientWidth === 0) {
      continue;
    }
    const ownText = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== "");
    if (!ownText || el.matches(USER_TEXT)) {
      continue;
    }
    const clipsX = s.overflowX !== "visible" && !/auto|scroll/.test(s.overflowX);
    const clipsY = s.overflowY !== "visible" && !/auto|scroll/.test(s.overflowY);
    if ((clipsX || s.textOverflow === "ellipsis") && el.scrollWidth > el.clientWidth + 1) {
      faults.add("text cut sideways (" + el.scrollWidth + " > " + el.clientWidth + "): " + el.tagName.toLowerCase() + "." + String(el.className).split(" ").join(".") + " “" + el.textContent.trim().slice(0, 30) + "”");
    } else if (clipsY && el.scrollHeight > el.clientHeight + 1) {
      faults.add("text cut below (" + el.scrollHeight + " > " + el.clientHeight + "): " + el.tagName.toLowerCase() + "." + String(el.className).split(" ").join(".") + " “" + el.textContent.trim().slice(0, 30) + "”");
    }
  }
  return [...faults];
}

// Custom properties that a rule read by an element on screen uses (var(--name), with or without
// a fallback) while that element has no value for them.
export function undefinedVariableFaults() {
  const faults = new Set();
  const visit = (rules) => {
    for (const rule of rules) {
      if (rule.cssRules && !(rule instanceof CSSStyleRule)) {
        if (!rule.media || matchMedia(rule.media.mediaText).matches) {
          visit(rule.cssRules);
        }
        continue;
      }
      if (!(rule instanceof CSSStyleRule)) {
        continue;
      }
      const names = new Set();
      for (let i = 0; i < rule.style.length; i++) {
        const value = rule.style.getPropertyValue(rule.style[i]);
        for (const m of value.matchAll(/var\(\s*(--[\w-]+)/g)) {
          names.add(m[1]);
        }
      }
      if (names.size === 0) {
        continue;
      }
      let elements = [];
      try {
        elements = [...document.querySelectorAll(rule.selectorText)].slice(0, 12);
      } catch {
        continue;
      }
      for (const el of elements) {
        const s = getComputedStyle(el);
        for (const name of names) {
          if (s.getPropertyValue(name).trim() === "") {
            faults.add(name + " (read by " + rule.selectorText.slice(0, 60) + ")");
          }
        }
      }
    }
  };
  for (const sheet of [...document.styleSheets, ...document.adoptedStyleSheets]) {
    try {
      visit(sheet.cssRules);
    } catch {
      // A sheet of another origin cannot be read; the page has none.
    }
  }
  return [...faults];
}
