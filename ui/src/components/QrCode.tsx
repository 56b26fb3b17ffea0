// A QR code drawn as an SVG with a four-module quiet zone, at a whole number of pixels per
// module so that no module is blurred across two pixels (long invites are dense).
import { useMemo } from "react";
import { qrPath } from "./qr";

export function QrCode({ text, modulePx = 4, label }: { text: string; modulePx?: number; label?: string }) {
  const path = useMemo(() => qrPath(text), [text]);
  const view = path.size + 8;
  const size = view * modulePx;
  return (
    <svg className="qr-code" width={size} height={size} viewBox={`-4 -4 ${view} ${view}`} role="img" aria-label={label} shapeRendering="crispEdges">
      <rect x={-4} y={-4} width={view} height={view} fill="#fff" />
      <path d={path.d} fill="#000" />
    </svg>
  );
}
