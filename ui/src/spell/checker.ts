// The editor's side of spell checking: one check of the visible words at a
// time (an answer to an older check is dropped), the words ignored for this
// session (kept here, never sent), and the menu's actions.
import type { Client } from "../api/client";
import type { SpellWord } from "../api/settings";
import { settingError } from "../state/prefs";
import type { WordAt } from "./words";

/** Checks start this long after the last change of the text or of what shows. */
export const CHECK_DELAY_MS = 120;
/** The menu lists at most this many suggestions. */
export const MAX_SUGGESTIONS = 5;

/** Words ignored until the program quits; shared by every open note. */
const sessionIgnored = new Set<string>();

export function ignoreForSession(word: string): void {
  sessionIgnored.add(word.toLowerCase());
}

export function ignoredForSession(word: string): boolean {
  return sessionIgnored.has(word.toLowerCase());
}

export class SpellChecker {
  private seq = 0;

  constructor(private readonly client: Client) {}

  /** The misspelled ones of `words`, or null when a newer check started meanwhile. */
  async check(words: WordAt[], langs: string[]): Promise<WordAt[] | null> {
    const seq = ++this.seq;
    if (words.length === 0 || langs.length === 0) return [];
    let answer: SpellWord[];
    try {
      answer = await this.client.call("spell", "spell_check", { words: words.map((w) => w.word), langs });
    } catch {
      return seq === this.seq ? [] : null;
    }
    if (seq !== this.seq) return null;
    return words.filter((w, i) => answer[i]?.misspelled === true && !ignoredForSession(w.word));
  }

  /** Drops the answer of any check under way. */
  cancel(): void {
    this.seq++;
  }

  async suggestions(word: string, langs: string[]): Promise<string[]> {
    try {
      const [r] = await this.client.call("spell", "spell_check", { words: [word], langs });
      return (r?.suggestions ?? []).slice(0, MAX_SUGGESTIONS);
    } catch {
      return [];
    }
  }

  /** Adds the word to the vault's dictionary; the refusal in words, or null. */
  async addToDictionary(word: string): Promise<string | null> {
    try {
      await this.client.call("spell", "add_to_personal_dictionary", { word });
      return null;
    } catch (e) {
      return settingError(e);
    }
  }

  async ignoreInVault(word: string): Promise<string | null> {
    try {
      await this.client.call("spell", "ignore_word_in_vault", { word });
      return null;
    } catch (e) {
      return settingError(e);
    }
  }
}
