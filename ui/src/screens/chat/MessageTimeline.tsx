// The open chat's virtualised list: its message and call rows with their file cards, scrolled
// by the pane's state, and a quoted message brought into view when its quote is clicked.
import { useCallback } from "react";
import { VirtualList } from "../../components/VirtualList";
import { AttachmentCard, type AttachmentHandlers } from "./AttachmentCard";
import { attachmentOf } from "./attachmentModel";
import { type DisplayState, isCallRow, type Message, timelineKey, type TimelineItem } from "./messageModel";
import { CallEventRow, MessageRow } from "./MessageRow";
import type { ChatState } from "./useChatState";

// How long a smooth scroll to a far quoted message is given before it is centred exactly, where
// no scrollend event says it ended.
const QUOTE_CENTRE_WAIT_MS = 700;

const rowKey = (row: TimelineItem) => timelineKey(row);

export function MessageTimeline(props: {
  rows: TimelineItem[];
  overscan: number;
  selfChat: boolean;
  authorName: (m: Message) => string;
  authorAvatar: (m: Message) => string | null;
  quoteAuthor: (key: string) => string;
  statusOf: (m: Message) => DisplayState;
  onRetry: (m: Message) => void;
  cardHandlers: (m: Message) => AttachmentHandlers;
  onScroll: (el: HTMLDivElement) => void;
  state: ChatState;
}) {
  const { scroller, follow, listHandle } = props.state;

  const scrollToMessage = useCallback((id: string) => {
    const rowOf = () => scroller.current?.querySelector(`[data-message-id="${CSS.escape(id)}"]`);
    const el = rowOf();
    if (el) {
      el.scrollIntoView({ block: "center", behavior: "smooth" });
      return;
    }
    // A loaded message outside the drawn window has no element: the list scrolls to its place
    // by the rows' heights, and centres it exactly once the scroll has drawn and measured it.
    follow.current = false;
    const node = scroller.current;
    if (node && listHandle.current?.scrollToKey(id, "smooth")) {
      // An engine without the scrollend event centres it once a smooth scroll has had its time.
      let centred = false;
      const centre = () => {
        if (centred) {
          return;
        }
        centred = true;
        window.clearTimeout(fallback);
        node.removeEventListener("scrollend", centre);
        rowOf()?.scrollIntoView({ block: "center", behavior: "smooth" });
      };
      const fallback = window.setTimeout(centre, QUOTE_CENTRE_WAIT_MS);
      node.addEventListener("scrollend", centre);
    }
  }, []);

  const renderAttachment = (m: Message) => {
    const a = attachmentOf(m);
    if (!a) {
      return null;
    }
    return <AttachmentCard message={m} attachment={a} {...props.cardHandlers(m)} />;
  };

  const renderRow = (row: TimelineItem) =>
    isCallRow(row) ? (
      <CallEventRow row={row} />
    ) : (
      <MessageRow
        row={row}
        selfChat={props.selfChat}
        authorName={props.authorName}
        authorAvatar={props.authorAvatar}
        quoteAuthor={props.quoteAuthor}
        status={props.statusOf(row.message)}
        onRetry={props.onRetry}
        onQuoteClick={scrollToMessage}
        renderAttachment={row.message.attachment ? renderAttachment : undefined}
      />
    );

  return (
    <VirtualList
      items={props.rows}
      itemKey={rowKey}
      renderItem={renderRow}
      estimate={72}
      overscan={props.overscan}
      className="message-list messages"
      role="log"
      testId="message-list"
      scrollRef={(el) => {
        scroller.current = el;
      }}
      onScroll={props.onScroll}
      followBottom={() => follow.current}
      handle={listHandle}
    />
  );
}
