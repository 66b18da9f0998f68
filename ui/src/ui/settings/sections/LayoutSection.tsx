// Layout and navigation: the ribbon, the sidebar's order and entries, the
// favourites, the home page's cards, what opens at start, the side panels.
import type { EditorLayout, HomeCard, Prefs } from "../../../api/settings";
import type { AppModel } from "../../../state/app";
import { notesFor } from "../../../state/app-notes";
import { UNTITLED } from "../../../state/notes-list";
import type { BarPage } from "../SettingsPage";
import { HOME_CARD_KINDS, homeCards } from "../HomePage";
import { Choice, GroupError, OrderSetting, TextSetting, Toggle, usePrefs, type Option } from "../controls";
import { favoriteTitle, RIBBON_ACTIONS, ribbonItems } from "../frame-parts";
import { Checks, Section } from "./parts";
import { arranged } from "../../../state/actions";
import { PANEL_TABS } from "../../../state/right-panel";
import { FOLDER_ICONS, folderKey, ITEM_COLORS, withEntry } from "../../../state/item-looks";
import { useState } from "preact/hooks";

export function LayoutSection({ p, bar, app }: { p: Prefs; bar: BarPage[]; app: AppModel }) {
  const m = usePrefs();
  const ribbon = ribbonItems(p).map((a) => ({ key: a.id, label: a.label }));
  const notInRibbon = RIBBON_ACTIONS.filter((a) => !ribbon.some((r) => r.key === a.id));
  const order = [...bar].sort((a, b) => {
    const ra = p.bar_items_order.indexOf(a.page);
    const rb = p.bar_items_order.indexOf(b.page);
    return (ra < 0 ? 1e6 + bar.indexOf(a) : ra) - (rb < 0 ? 1e6 + bar.indexOf(b) : rb);
  });
  const favs = p.favorites.map((id) => ({ key: id, label: favoriteTitle(app, id) }));
  const open = notesFor(app).current.value?.session.id ?? null;
  return (
    <Section id="layout" title="Layout and navigation">
      <Toggle id="ribbon-visible" label="Show the ribbon" value={p.ribbon_visible} command="set_ribbon_visible" arg="visible" />
      <OrderSetting
        id="ribbon-items"
        label="Ribbon buttons"
        items={ribbon}
        removable
        onChange={(keys) => void m.write("ribbon-items", "prefs", "set_ribbon_items", { items: keys })}
      >
        {notInRibbon.length > 0 && (
          <div class="setting-row">
            {notInRibbon.map((a) => (
              <button
                key={a.id}
                type="button"
                aria-label={`Add ${a.label} to the ribbon`}
                onClick={() => void m.write("ribbon-items", "prefs", "set_ribbon_items", { items: [...ribbon.map((r) => r.key), a.id] })}
              >
                + {a.label}
              </button>
            ))}
          </div>
        )}
      </OrderSetting>
      <OrderSetting
        id="bar-order"
        label="Sidebar order"
        items={order.map((b) => ({ key: b.page, label: b.title }))}
        onChange={(keys) => void m.write("bar-order", "prefs", "set_bar_items_order", { order: keys })}
      />
      <fieldset class="setting" data-setting="bar-hidden">
        <legend>Shown in the sidebar</legend>
        <Checks
          idPrefix="bar-shown-"
          items={bar
            .filter((b) => b.page !== "settings")
            .map((b) => ({ key: b.page, label: b.title, checked: !p.hidden_bar_items.includes(b.page) }))}
          onToggle={(page, shown) => {
            const items = shown ? p.hidden_bar_items.filter((h) => h !== page) : [...p.hidden_bar_items, page];
            void m.write("bar-hidden", "prefs", "set_hidden_bar_items", { items });
          }}
        />
        <GroupError id="bar-hidden" />
      </fieldset>
      <OrderSetting
        id="favorites"
        label="Favourites"
        items={favs}
        removable
        empty="No favourites yet."
        onChange={(keys) => void m.write("favorites", "prefs", "set_favorites", { order: keys })}
      >
        {open !== null && !p.favorites.includes(open) && (
          <button type="button" onClick={() => void m.write("favorites", "prefs", "set_favorites", { order: [...p.favorites, open] })}>
            Add the open note to favourites
          </button>
        )}
      </OrderSetting>
      <HomeCards p={p} />
      <Toggle id="home-on-start" label="Open the home page at start" value={p.home_open_on_start} command="set_home_open_on_start" />
      <StartupOpen p={p} app={app} />
      <FolderLooks p={p} app={app} />
      <PanelTabs p={p} />
      <Layout p={p} />
    </Section>
  );
}

function HomeCards({ p }: { p: Prefs }) {
  const m = usePrefs();
  const cards = homeCards(p);
  const save = (next: HomeCard[]) => void m.write("home-cards", "prefs", "set_home_cards", { cards: next });
  const label = (c: HomeCard) => HOME_CARD_KINDS.find((k) => k.kind === c.kind)?.label ?? c.kind;
  return (
    <OrderSetting
      id="home-cards"
      label="Home page cards"
      items={cards.map((c) => ({ key: c.id, label: label(c) }))}
      removable
      empty="The home page has no cards."
      onChange={(keys) => save(keys.map((k) => cards.find((c) => c.id === k)).filter((c): c is HomeCard => c !== undefined))}
    >
      <div class="setting-row">
        {HOME_CARD_KINDS.filter((k) => !cards.some((c) => c.kind === k.kind)).map((k) => (
          <button key={k.kind} type="button" aria-label={`Add the ${k.label} card`} onClick={() => save([...cards, { id: k.kind, kind: k.kind }])}>
            + {k.label}
          </button>
        ))}
      </div>
    </OrderSetting>
  );
}

function StartupOpen({ p, app }: { p: Prefs; app: AppModel }) {
  const m = usePrefs();
  const entries = [...notesFor(app).list.entries.value.values()].filter((e) => e.marker === null);
  const noteOptions: Option[] = entries.slice(0, 500).map((e) => ({ value: e.id, label: e.title || UNTITLED }));
  return (
    <>
      <Choice
        id="startup-open"
        label="At start, open"
        value={p.startup_open}
        options={[
          { value: null, label: "The notes open last time" },
          { value: "home", label: "The home page" },
          { value: "today", label: "Today's note" },
          { value: "note", label: "A chosen note" },
        ]}
        onPick={(mode) => void m.write("startup-open", "prefs", "set_startup_open", { mode, note: mode === "note" ? p.startup_open_note : null })}
      />
      {p.startup_open === "note" && (
        <Choice
          id="startup-note"
          label="The note to open at start"
          value={p.startup_open_note}
          options={[{ value: null, label: "None chosen" }, ...noteOptions]}
          onPick={(note) => void m.write("startup-note", "prefs", "set_startup_open", { mode: "note", note })}
        />
      )}
    </>
  );
}

/** A folder's colour and icon, and the open note's colour, as the note list shows them. */
function FolderLooks({ p, app }: { p: Prefs; app: AppModel }) {
  const m = usePrefs();
  const notes = notesFor(app);
  const folders = new Set<string>();
  for (const e of notes.list.entries.value.values())
    for (let i = 1; i <= e.folder.length; i++) folders.add(folderKey(e.folder.slice(0, i)));
  const sorted = [...folders].sort((a, b) => a.localeCompare(b));
  const iconOptions: Option[] = [{ value: null, label: "The standard one" }, ...FOLDER_ICONS.map((i) => ({ value: i.name, label: `${i.glyph} ${i.label}` }))];
  const [chosen, setChosen] = useState<string | null>(null);
  const folder = chosen !== null && folders.has(chosen) ? chosen : sorted[0] ?? null;
  const open = notes.current.value?.session.id ?? null;
  const colorOptions: Option[] = [{ value: null, label: "None" }, ...ITEM_COLORS.map((c) => ({ value: c.name, label: c.label }))];
  const setColor = (key: string, v: string | null) => void m.write("item-colors", "prefs", "set_item_colors", { colors: withEntry(p.item_colors, key, v) });
  return (
    <fieldset class="setting" data-setting="folder-looks">
      <legend>Colours and icons in the note list</legend>
      {folder === null ? (
        <p class="hint">No folders yet.</p>
      ) : (
        <>
          <Choice id="look-folder" label="Folder" value={folder} options={sorted.map((f) => ({ value: f, label: f.slice(0, -1) }))} onPick={(v) => setChosen(v)} />
          <Choice id="item-colors" label="Folder colour" value={p.item_colors[folder] ?? null} options={colorOptions} onPick={(v) => setColor(folder, v)} />
          <Choice
            id="folder-icons"
            label="Folder icon"
            value={p.folder_icons[folder] ?? null}
            options={iconOptions}
            onPick={(v) => void m.write("folder-icons", "prefs", "set_folder_icons", { icons: withEntry(p.folder_icons, folder, v) })}
          />
        </>
      )}
      {open !== null && (
        <Choice id="note-color" label="Colour of the open note" value={p.item_colors[open] ?? null} options={colorOptions} onPick={(v) => setColor(open, v)} />
      )}
    </fieldset>
  );
}

function PanelTabs({ p }: { p: Prefs }) {
  const m = usePrefs();
  const order = arranged(PANEL_TABS, p.right_panel_tab_order);
  return (
    <>
      <OrderSetting
        id="panel-order"
        label="Right panel tabs"
        items={order.map((t) => ({ key: t.id, label: t.label }))}
        onChange={(keys) => void m.write("panel-order", "prefs", "set_right_panel_tab_order", { order: keys })}
      />
      <fieldset class="setting" data-setting="panel-hidden">
        <legend>Shown in the right panel</legend>
        <Checks
          idPrefix="panel-shown-"
          items={order.map((t) => ({ key: t.id, label: t.label, checked: !p.right_panel_hidden_tabs.includes(t.id) }))}
          onToggle={(id, shown) => {
            const items = shown ? p.right_panel_hidden_tabs.filter((h) => h !== id) : [...p.right_panel_hidden_tabs, id];
            void m.write("panel-hidden", "prefs", "set_right_panel_hidden_tabs", { items });
          }}
        />
        <GroupError id="panel-hidden" />
      </fieldset>
    </>
  );
}

function Layout({ p }: { p: Prefs }) {
  const m = usePrefs();
  const cur: EditorLayout = p.editor_layout ?? { left_width: 0, right_width: 0, left_collapsed: false, right_collapsed: false };
  const save = (change: Partial<EditorLayout>) => void m.write("editor-layout", "prefs", "set_editor_layout", { layout: { ...cur, ...change } });
  const widthSetting = (id: string, panel: string, key: "left_width" | "right_width") => (
    <TextSetting
      id={id}
      label={`${panel} width (pixels, 0 for standard)`}
      value={String(cur[key])}
      type="number"
      saveLabel={`Save ${panel.toLowerCase()} width`}
      onSave={(v) => {
        const n = Number(v.trim());
        if (Number.isInteger(n) && n >= 0 && n <= 4000) save({ [key]: n });
      }}
    />
  );
  return (
    <fieldset class="setting" data-setting="side-panels">
      <legend>Side panels</legend>
      {widthSetting("layout-left", "Note list", "left_width")}
      {widthSetting("layout-right", "Right panel", "right_width")}
      <Toggle id="layout-left-hidden" label="Hide the note list beside a note" value={cur.left_collapsed} onPick={(v) => save({ left_collapsed: v })} />
      <Toggle id="layout-right-hidden" label="Hide the right panel beside a note" value={cur.right_collapsed} onPick={(v) => save({ right_collapsed: v })} />
      <GroupError id="editor-layout" />
    </fieldset>
  );
}
