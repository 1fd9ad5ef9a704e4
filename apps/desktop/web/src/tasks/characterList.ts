// The people of an episode as typed on the new-task page, one per line: "名字｜别名（用、分隔）｜身份".
export interface CharacterEntry {
  line: number;
  name: string;
  aliases: string[];
  role: string;
}
export interface RosterIssue {
  line: number;
  message: string;
}
export interface CharacterListParse {
  entries: CharacterEntry[];
  issues: RosterIssue[];
  count: number;
  payload: string | null;
}

export const SCENE_NOTE_PREFIXES = ["场", "人物", "时间", "地点", "场景", "情绪", "旁白说明"] as const;
export const ROSTER_REJECTION_PREFIX = "人物表不合格：";

export function parseCharacterList(text: string): CharacterListParse {
  const entries: CharacterEntry[] = [];
  const nameless: RosterIssue[] = [];
  String(text)
    .split(/\r?\n/)
    .forEach((raw, index) => {
      const line = index + 1;
      if (raw.trim() === "") return;
      const fields = raw.split(/[｜|]/);
      const name = fields[0].trim();
      if (name === "") {
        nameless.push({ line, message: `第 ${line} 行：没写名字` });
        return;
      }
      const aliases: string[] = [];
      for (const part of (fields[1] ?? "").split("、")) {
        const alias = part.trim();
        if (alias !== "" && !aliases.includes(alias)) aliases.push(alias);
      }
      const role = fields.length >= 3 ? fields.slice(2).join("｜").trim() : "";
      entries.push({ line, name, aliases, role });
    });

  const textIssues: RosterIssue[] = [];
  for (const entry of entries) {
    for (const t of [entry.name, ...entry.aliases]) {
      if (t.includes("：") || t.includes(":")) {
        textIssues.push({ line: entry.line, message: `第 ${entry.line} 行：“${t}”里有冒号，名字和别名都不能带` });
        continue;
      }
      const prefix = SCENE_NOTE_PREFIXES.find((p) => t.startsWith(p));
      if (prefix) textIssues.push({ line: entry.line, message: `第 ${entry.line} 行：“${t}”以“${prefix}”开头，会被当成场景说明` });
    }
  }

  const aliasIssues: RosterIssue[] = [];
  entries.forEach((entry, i) => {
    for (const alias of entry.aliases) {
      const other =
        entries.find((e, j) => j !== i && e.name === alias) ?? entries.slice(0, i).find((e) => e.aliases.includes(alias));
      if (other) {
        aliasIssues.push({ line: entry.line, message: `第 ${entry.line} 行：别名“${alias}”与第 ${other.line} 行重复` });
        break;
      }
    }
  });

  // Array.prototype.sort is stable: within one line the earlier groups stay first.
  const issues = [...nameless, ...textIssues, ...aliasIssues].sort((a, b) => a.line - b.line);
  const payload =
    entries.length > 0 && issues.length === 0
      ? JSON.stringify({
          characters: entries.map((e) => (e.role ? { name: e.name, aliases: e.aliases, role: e.role } : { name: e.name, aliases: e.aliases })),
        })
      : null;
  return { entries, issues, count: entries.length, payload };
}

export function firstIssueText(issues: readonly RosterIssue[]): string {
  if (issues.length === 0) return "";
  return issues.length > 1 ? `${issues[0].message}（还有 ${issues.length - 1} 处）` : issues[0].message;
}

export function rosterToggleLabel(open: boolean, count: number): string {
  if (open) return "收起";
  return count > 0 ? "修改" : "填写";
}

/** The desktop's refusal of a character table, passed to the page unchanged; none for any other failure. */
export function rosterRejection(failure: unknown): string | null {
  const text = typeof failure === "string" ? failure : failure instanceof Error ? failure.message : null;
  return text !== null && text.startsWith(ROSTER_REJECTION_PREFIX) ? text : null;
}
