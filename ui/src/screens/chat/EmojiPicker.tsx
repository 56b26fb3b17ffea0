// The emoji picker: a grid of 156 emoji; choosing one replaces the field's selection (or
// inserts at the caret) and keeps the picker open; Escape or a press outside closes it.
import { useEffect, useRef } from "react";
import { useT } from "../../app/LocaleProvider";

export const EMOJI: readonly string[] = [
  "😀", "😃", "😄", "😁", "😆", "😅", "😂", "🤣", "😊", "😇", "🙂", "🙃",
  "😉", "😌", "😍", "🥰", "😘", "😗", "😙", "😚", "😋", "😛", "😝", "😜",
  "🤪", "🤨", "🧐", "🤓", "😎", "🤩", "🥳", "😏", "😒", "😞", "😔", "😟",
  "😕", "🙁", "☹️", "😣", "😖", "😫", "😩", "🥺", "😢", "😭", "😤", "😠",
  "😡", "🤬", "🤯", "😳", "🥵", "🥶", "😱", "😨", "😰", "😥", "😓", "🤗",
  "🤔", "🤭", "🤫", "🤥", "😶", "😐", "😑", "😬", "🙄", "😯", "😦", "😧",
  "😮", "😲", "🥱", "😴", "🤤", "😪", "😵", "🤐", "🤧", "🤒", "🤕", "🤑",
  "🤠", "😈", "👿", "💀", "👻", "🤖", "🎃", "💩", "❤️", "🧡", "💛", "💚",
  "💙", "💜", "🖤", "🤍", "🤎", "💔", "💕", "💞", "💓", "💗", "💖", "💘",
  "💝", "💟", "👍", "👎", "👌", "✌️", "🤞", "🤟", "🤘", "🤙", "👈", "👉",
  "👆", "👇", "☝️", "✋", "🤚", "🖐️", "🖖", "👋", "🤝", "🙏", "💪", "👏",
  "🎉", "🎊", "🔥", "⭐", "🌟", "✨", "⚡", "💯", "✅", "❌", "❓", "❗",
  "⚠️", "💡", "🎁", "🌹", "🌸", "🌈", "☀️", "🌙", "☕", "🍕", "🍻", "🎵",
];

// The text with `emoji` in place of the selection, and the caret right after it.
export function insertAt(text: string, start: number | null, end: number | null, emoji: string): { text: string; caret: number } {
  const from = start ?? text.length;
  const to = end ?? from;
  return { text: text.slice(0, from) + emoji + text.slice(to), caret: from + emoji.length };
}

export function EmojiPicker(props: { onPick: (emoji: string) => void; onClose: () => void; toggle: HTMLElement | null }) {
  const t = useT();
  const ref = useRef<HTMLDivElement | null>(null);
  const { onClose, toggle } = props;
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        onClose();
      }
    };
    const down = (e: PointerEvent) => {
      const target = e.target as Node;
      if (ref.current && !ref.current.contains(target) && !(toggle && toggle.contains(target))) {
        onClose();
      }
    };
    document.addEventListener("keydown", key, true);
    document.addEventListener("pointerdown", down, true);
    return () => {
      document.removeEventListener("keydown", key, true);
      document.removeEventListener("pointerdown", down, true);
    };
  }, [onClose, toggle]);
  return (
    <div ref={ref} className="emoji-picker-popover" role="dialog" aria-label={t("chat.emoji")}>
      <div className="emoji-picker-grid">
        {EMOJI.map((emoji) => (
          <button
            type="button"
            key={emoji}
            className="emoji-picker-item"
            aria-label={emoji}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => props.onPick(emoji)}
          >
            {emoji}
          </button>
        ))}
      </div>
    </div>
  );
}
