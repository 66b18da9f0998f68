// How a vault of the list is named and described on screen.
import type { StorageHealth, VaultSummary } from "../api/commands";

export function vaultName(v: VaultSummary | undefined): string {
  if (!v) return "Vault";
  const label = v.label?.trim();
  // The id's tail is its random part: the head is a timestamp that two
  // vaults made the same minute share.
  if (label) return label;
  // A name kept out of reach is no missing name.
  return v.label_unavailable ? `Vault ${v.id.slice(-6)}` : `Unnamed vault ${v.id.slice(-6)}`;
}

/** Why the vault's own name is not shown, when it has one; else null. */
export function vaultNameNote(v: VaultSummary | undefined): string | null {
  if (!v || v.label?.trim() || !v.label_unavailable) return null;
  return "Its name is kept in the desktop's keyring, which is not running now: the name shows again once it is.";
}

export function lastUnlockText(ms: number | null, now: number = Date.now()): string {
  if (ms === null) return "Never unlocked on this device";
  const d = new Date(ms);
  const sameDay = new Date(now).toDateString() === d.toDateString();
  const when = sameDay
    ? `today at ${d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" })}`
    : d.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
  return `Last unlocked ${when}`;
}

export function statusText(v: VaultSummary): string {
  return v.status.kind === "Corrupted" ? "Damaged: its key file is missing" : "Ready";
}

export function healthText(h: StorageHealth | null): string {
  if (!h) return "Storage: checking…";
  switch (h.state) {
    case "healthy":
      return "Storage healthy";
    case "not_unlocked":
      return "Locked";
    case "evicted":
      return "Storage: the vault's folder is gone from the disk";
    case "unopenable":
      return "Storage: the vault's key file cannot be read";
    case "unknown":
      return `Storage: could not be checked (${h.io_error_kind})`;
  }
}
