// Catches a render failure of the main layout and shows a plain page (fixed English, inline
// styles, so it works whatever broke) from which the user can continue or reload.
import { Component, type ErrorInfo, type ReactNode } from "react";

type State = { error: Error | null; componentStack: string | null };

const block = {
  whiteSpace: "pre-wrap" as const,
  background: "#f5f7f6",
  border: "1px solid #d8e0dc",
  padding: 8,
  fontSize: 12,
};

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, componentStack: null };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("[ErrorBoundary] render crash", error, info.componentStack);
    this.setState({ componentStack: info.componentStack ?? null });
  }

  render() {
    const { error, componentStack } = this.state;
    if (!error) {
      return this.props.children;
    }
    return (
      <div
        style={{
          padding: 24,
          fontFamily: "system-ui, sans-serif",
          color: "#2B3035",
          background: "#fff",
          minHeight: "100%",
          overflow: "auto",
        }}
      >
        <h1 style={{ color: "#05684B" }}>Halvo: render error</h1>
        <p>
          A component crashed. The chat data on disk is unaffected. You can try to continue (some
          state may be stale) or reload the window.
        </p>
        <button
          type="button"
          style={{ background: "#08A95F", color: "#fff", border: "none", padding: "8px 14px", marginRight: 8 }}
          onClick={() => this.setState({ error: null, componentStack: null })}
        >
          Continue
        </button>
        <button
          type="button"
          style={{ background: "#fff", color: "#2B3035", border: "1px solid #2B3035", padding: "8px 14px" }}
          onClick={() => window.location.reload()}
        >
          Reload window
        </button>
        <p>
          {error.name}: {error.message}
        </p>
        <pre style={block}>{error.stack || "(no stack available)"}</pre>
        {componentStack && (
          <>
            <h2>Component stack</h2>
            <pre style={block}>{componentStack}</pre>
          </>
        )}
      </div>
    );
  }
}
