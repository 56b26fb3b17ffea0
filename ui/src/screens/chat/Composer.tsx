// The composer: the quote chip, the text field (Enter sends, Shift+Enter breaks the line) and
// the send button. A second submit is ignored until the first send was handed over.
import { type FormEvent, useRef, useState } from "react";
import { useT } from "../../app/LocaleProvider";

export type QuoteDraft = { id: string; author: string; excerpt: string };

export function Composer(props: {
  quote: QuoteDraft | null;
  onClearQuote: () => void;
  onSend: (text: string) => Promise<void>;
  onFocused: () => void;
}) {
  const t = useT();
  const [text, setText] = useState("");
  const [sending, setSending] = useState(false);
  const field = useRef<HTMLTextAreaElement | null>(null);
  const trimmed = text.trim();

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (!trimmed || sending) {
      return;
    }
    setSending(true);
    setText("");
    field.current?.focus();
    try {
      await props.onSend(trimmed);
    } finally {
      setSending(false);
      field.current?.focus();
    }
  };

  return (
    <form className="message-input" onSubmit={(e) => void submit(e)}>
      {props.quote && (
        <div className="composer-preview-stack">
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
        </div>
      )}
      <div className="composer-controls">
        <div className="composer-pill">
          <textarea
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
            onFocus={props.onFocused}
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
          disabled={sending || !trimmed}
          onMouseDown={(e) => e.preventDefault()}
        >
          ➤
        </button>
      </div>
    </form>
  );
}
