// The composer: the quote and attachment chips, the attach button with its hidden file input,
// the text field (Enter sends, Shift+Enter breaks the line; a right click or a held touch opens
// the input menu) and the send button. A second submit in the same chat is ignored until the
// first send was handed over.
import { type FormEvent, memo, useCallback, useLayoutEffect, useRef, useState } from "react";
import { useT } from "../../app/LocaleProvider";
import { MenuTextArea } from "../../components/MenuInput";
import { SEND_LIMIT_BYTES, sizeText } from "./attachmentModel";
import { EmojiPicker, insertAt } from "./EmojiPicker";

export type QuoteDraft = { id: string; author: string; excerpt: string };

// What the pane may do to the composer without drawing it again.
export type ComposerHandle = {
  // Called when another chat opens: drops a picked file and closes the emoji picker, since a
  // file picked for one chat is not offered for the next, and lets the next chat send while the
  // last one's send is still being handed over. The typed text stays.
  changeChat(): void;
  // Puts the caret in the text field (a chat just opened), without the scroll to the bottom a
  // focus by the user asks for: the pane places the opened chat itself.
  focusField(): void;
};

// Drawn again only when its own props change (the pane hands it stable callbacks and a stable
// handle), not with every render of the pane, such as the one that opens another chat.
export const Composer = memo(function Composer(props: {
  handle?: { current: ComposerHandle | null };
  quote: QuoteDraft | null;
  onClearQuote: () => void;
  // Resolves false when the text was not handed over: the composer gives it back.
  onSend: (text: string) => Promise<boolean>;
  onSendFile: (file: File, caption: string) => void;
  onTooLarge: (limit: number) => void;
  onFocused: () => void;
}) {
  const t = useT();
  const [text, setText] = useState("");
  const [sending, setSending] = useState(false);
  const [emojiOpen, setEmojiOpen] = useState(false);
  const [file, setFile] = useState<File | null>(null);
  const held = useRef({ file, emojiOpen, sending });
  held.current = { file, emojiOpen, sending };
  // Counts sends and changes of chat: a send's end clears the flag only while it is the latest.
  const sends = useRef(0);
  const quietFocus = useRef(false);
  const { handle } = props;
  useLayoutEffect(() => {
    if (!handle) {
      return;
    }
    handle.current = {
      // Nothing to drop draws nothing.
      changeChat() {
        sends.current++;
        if (held.current.file || held.current.emojiOpen || held.current.sending) {
          setFile(null);
          setEmojiOpen(false);
          setSending(false);
        }
      },
      focusField() {
        const el = field.current;
        if (!el || el.disabled || document.activeElement === el) {
          return;
        }
        quietFocus.current = true;
        el.focus({ preventScroll: true });
        quietFocus.current = false;
      },
    };
    return () => {
      handle.current = null;
    };
  }, [handle]);
  const field = useRef<HTMLTextAreaElement | null>(null);
  const picker = useRef<HTMLInputElement | null>(null);
  const toggle = useRef<HTMLButtonElement | null>(null);
  const trimmed = text.trim();
  const closeEmoji = useCallback(() => setEmojiOpen(false), []);

  const pick = (emoji: string) => {
    const el = field.current;
    const next = insertAt(text, el ? el.selectionStart : null, el ? el.selectionEnd : null, emoji);
    setText(next.text);
    requestAnimationFrame(() => {
      el?.focus();
      el?.setSelectionRange(next.caret, next.caret);
    });
  };

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if ((!trimmed && !file) || sending) {
      return;
    }
    const send = ++sends.current;
    setSending(true);
    setEmojiOpen(false);
    setText("");
    field.current?.focus();
    try {
      if (file) {
        setFile(null);
        props.onSendFile(file, trimmed);
        return;
      }
      const original = text;
      if (!(await props.onSend(trimmed))) {
        // Nothing typed since: the refused text comes back to be sent again.
        setText((now) => (now === "" ? original : now));
      }
    } finally {
      if (sends.current === send) {
        setSending(false);
      }
      field.current?.focus();
    }
  };

  const choose = (chosen: File | undefined) => {
    if (picker.current) {
      picker.current.value = "";
    }
    if (!chosen) {
      return;
    }
    if (chosen.size > SEND_LIMIT_BYTES) {
      props.onTooLarge(SEND_LIMIT_BYTES);
      return;
    }
    setFile(chosen);
    field.current?.focus();
  };

  return (
    <form className="message-input" onSubmit={(e) => void submit(e)}>
      {(props.quote || file) && (
        <div className="composer-preview-stack">
          {props.quote && (
          <div className="composer-quote-chip" role="status" aria-live="polite">
            <span className="composer-quote-chip-author">{props.quote.author}</span>
            <span className="composer-quote-chip-text">{props.quote.excerpt}</span>
            <button
              type="button"
              className="composer-quote-chip-clear"
              aria-label={t("messageMenu.clearQuote")}
              title={t("messageMenu.clearQuote")}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => {
                props.onClearQuote();
                field.current?.focus();
              }}
            >
              ×
            </button>
          </div>
          )}
          {file && (
            <div className="composer-attachment-chip" data-testid="composer-attachment-chip">
              <span className="composer-attachment-chip-label">{t("attachments.selected")}</span>
              <span className="composer-attachment-chip-name">{file.name}</span>
              <span className="composer-attachment-chip-size">{sizeText(file.size, true)}</span>
              <button
                type="button"
                className="composer-quote-chip-clear"
                aria-label={t("attachments.remove")}
                title={t("attachments.remove")}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => {
                  setFile(null);
                  field.current?.focus();
                }}
              >
                ×
              </button>
            </div>
          )}
        </div>
      )}
      {emojiOpen && <EmojiPicker onPick={pick} onClose={closeEmoji} toggle={toggle.current} />}
      <div className="composer-controls">
        <div className="composer-pill">
          <button
            ref={toggle}
            type="button"
            className="input-tool-btn emoji-toggle-btn"
            title={t("chat.emoji")}
            aria-label={t("chat.emoji")}
            aria-expanded={emojiOpen}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => setEmojiOpen((v) => !v)}
          >
            ☺
          </button>
          <button
            type="button"
            className="input-tool-btn"
            title={t("chat.attach")}
            aria-label={t("chat.attach")}
            disabled={sending}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => picker.current?.click()}
          >
            📎
          </button>
          <input
            ref={picker}
            type="file"
            className="composer-file-input"
            data-testid="composer-file-input"
            hidden
            onChange={(e) => choose(e.target.files?.[0])}
          />
          <MenuTextArea
            ref={field}
            rows={1}
            value={text}
            placeholder={t("chat.messagePlaceholder")}
            autoComplete="off"
            autoCorrect="off"
            autoCapitalize="sentences"
            spellCheck={false}
            enterKeyHint="send"
            data-testid="composer-input"
            onChange={(e) => setText(e.target.value)}
            onFocus={() => !quietFocus.current && props.onFocused()}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                void submit();
              }
            }}
          />
        </div>
        <button
          type="submit"
          className="send-btn"
          title={t("chat.send")}
          aria-label={t("chat.send")}
          disabled={sending || (!trimmed && !file)}
          onMouseDown={(e) => e.preventDefault()}
        >
          ➤
        </button>
      </div>
    </form>
  );
});
