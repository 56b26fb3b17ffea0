// A QR code drawn as an SVG with a four-module quiet zone.
import { useMemo } from "react";
import { qrPath } from "./qr";

export function QrCode({ text, size = 220, label }: { text: string; size?: number; label?: string }) {
  const path = useMemo(() => qrPath(text), [text]);
  const view = path.size + 8;
  return (
    <svg className="qr-code" width={size} height={size} viewBox={`-4 -4 ${view} ${view}`} role="img" aria-label={label} shapeRendering="crispEdges">
      <rect x={-4} y={-4} width={view} height={view} fill="#fff" />
      <path d={path.d} fill="#000" />
    </svg>
  );
}
