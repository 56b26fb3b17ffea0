// The boot splash, as the page's static markup draws it, with a status text in place of the
// tagline while the interface waits.
export function Splash({ message }: { message?: string }) {
  return (
    <div className="boot-splash" id="boot-splash" role="status" aria-live="polite">
      <div className="boot-splash__logo">
        <span className="boot-splash__mark">H</span>
        <span>halvo.app</span>
      </div>
      <div className="boot-splash__bar" />
      <div className="boot-splash__tagline">{message || "Private P2P Messenger"}</div>
    </div>
  );
}
