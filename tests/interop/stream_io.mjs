// Stream helpers the js interop checks (TCP and QUIC) and the js QUIC bench peer share.
export const drained = (stream) => new Promise((resolve) => stream.addEventListener('drain', resolve, { once: true }))

// Writes `data` in pieces, waiting for the stream to drain whenever it asks to.
export async function sendAll (stream, data, piece = 65536) {
  for (let i = 0; i < data.length; i += piece) {
    if (!stream.send(data.subarray(i, i + piece))) await drained(stream)
  }
}

// Every byte the stream carries until its far end closes, as one array.
export async function readAll (stream) {
  const parts = []
  let size = 0
  for await (const chunk of stream) {
    const bytes = chunk instanceof Uint8Array ? chunk : chunk.subarray()
    parts.push(bytes)
    size += bytes.length
  }
  const out = new Uint8Array(size)
  let at = 0
  for (const p of parts) { out.set(p, at); at += p.length }
  return out
}
