// A stored helper node as the bootstrap commands list it; the node list and the passport panel
// both read it.
export type BootstrapNode = {
  id: string;
  peer_id: string;
  multiaddrs: string[];
  trust_level: string;
  blocked_at?: string | null;
  // Where the node's operator publishes its passport, when a catalogue named one.
  passport_reference?: { url: string } | null;
};
