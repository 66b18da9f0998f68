// The devices that write into a shared vault, each with the person it is
// bound to, as the vault's signed bindings say.

type NoArgs = Record<string, never>;
interface Cmd<A, R> {
  args: A;
  result: R;
}

export interface DeviceAttributionRow {
  device_id_hex: string;
  person_fingerprint_hex: string;
  person_id_hex: string | null;
  /** The person's verified name in the vault, when one is known. */
  member_name: string | null;
  is_this_device: boolean;
}

export interface DeviceAttributionView {
  rows: DeviceAttributionRow[];
  /** Devices whose rows could not be checked. */
  unverified_device_ids: string[];
}

declare module "./commands" {
  interface CommandMap {
    "device-binding": { device_bindings_list: Cmd<NoArgs, DeviceAttributionView> };
  }
}

export const deviceBindingByCommand = {
  "device-binding|device_bindings_list": {
    StoreUnreadable: "The list of this vault's devices is damaged. Sync once to get it again.",
    SlotNotUnlocked: "Unlock the vault and your person account first.",
    NotASharedVault: "This vault is not shared, so no other device writes into it.",
  },
};
