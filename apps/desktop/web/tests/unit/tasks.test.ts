import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { errorCodeText } from "../../src/tasks/errorCodes";
import { firstIssueText, parseCharacterList, rosterRejection, rosterToggleLabel } from "../../src/tasks/characterList";
import {
  cleanText,
  createTaskCreationService,
  createTaskService,
  findFinishedTask,
  followTaskEvents,
  normalizeTask,
  type TaskCreationBridge,
  type TaskEvent,
  type TaskEventListener,
  type TaskHistoryBridge,
  type TaskRecord,
} from "../../src/tasks/taskServices";

describe("errorCodeText", () => {
  it.each([
    [" QUEUE_FULL ", "排队的任务太多"],
    ["queue_full", "原因还没查清"],
    ["EngineProcessExit", "原因还没查清"],
    ["constructor", "原因还没查清"],
    ["__proto__", "原因还没查清"],
    ["HOLD_FUSE_NEAR_LIMIT", "用量接近上限，这一步没做"],
    ["CLIENT_PROCESS_EXITED", "处理程序意外退出了"],
  ])("%j → %s", (code, text) => expect(errorCodeText(code)).toBe(text));
});

describe("parseCharacterList", () => {
  it.each([
    ["张三｜小三、三哥｜男主", '{"characters":[{"name":"张三","aliases":["小三","三哥"],"role":"男主"}]}'],
    ["李四", '{"characters":[{"name":"李四","aliases":[]}]}'],
    ["王五|阿五|保安|门口", '{"characters":[{"name":"王五","aliases":["阿五"],"role":"保安｜门口"}]}'],
    ["赵｜小赵、 小赵 、、阿赵", '{"characters":[{"name":"赵","aliases":["小赵","阿赵"]}]}'],
    ["甲\r\n\r\n乙｜｜路人", '{"characters":[{"name":"甲","aliases":[]},{"name":"乙","aliases":[],"role":"路人"}]}'],
    ["明｜明、阿明", '{"characters":[{"name":"明","aliases":["明","阿明"]}]}'],
  ])("%j gives the payload byte for byte", (text, payload) => {
    const parsed = parseCharacterList(text);
    expect(parsed.issues).toEqual([]);
    expect(parsed.payload).toBe(payload);
  });

  it("counts blank lines and keeps entries in line order", () => {
    const parsed = parseCharacterList("甲\n   \n乙｜阿乙｜ 配角 ");
    expect(parsed.entries).toEqual([
      { line: 1, name: "甲", aliases: [], role: "" },
      { line: 3, name: "乙", aliases: ["阿乙"], role: "配角" },
    ]);
    expect(parsed.count).toBe(2);
  });

  it.each([
    ["甲\n\n｜阿六", ["第 3 行：没写名字"]],
    ["场记", ["第 1 行：“场记”以“场”开头，会被当成场景说明"]],
    ["场景甲", ["第 1 行：“场景甲”以“场”开头，会被当成场景说明"]],
    ["老板：王", ["第 1 行：“老板：王”里有冒号，名字和别名都不能带"]],
    ["甲｜时间:三点", ["第 1 行：“时间:三点”里有冒号，名字和别名都不能带"]],
    ["甲｜乙\n乙", ["第 1 行：别名“乙”与第 2 行重复"]],
    ["甲｜丙\n丁｜丙", ["第 2 行：别名“丙”与第 1 行重复"]],
    // Only the first repeated alias of a line is reported; the other entry's name wins over an earlier alias.
    ["甲｜丙\n戊｜丙、丁\n丙", ["第 1 行：别名“丙”与第 3 行重复", "第 2 行：别名“丙”与第 3 行重复"]],
    // Within a line: no-name first, then text issues, then the repeat; across lines by line number.
    ["地点甲｜乙\n｜x\n乙｜人物丙", [
      "第 1 行：“地点甲”以“地点”开头，会被当成场景说明",
      "第 1 行：别名“乙”与第 3 行重复",
      "第 2 行：没写名字",
      "第 3 行：“人物丙”以“人物”开头，会被当成场景说明",
    ]],
    ["张\n张", []],
  ])("%j reports %j", (text, messages) => {
    const parsed = parseCharacterList(text);
    expect(parsed.issues.map((i) => i.message)).toEqual(messages);
    if (messages.length > 0) expect(parsed.payload).toBeNull();
  });

  it("an empty or blank text has no payload and no issues", () => {
    for (const text of ["", "\n \r\n"]) expect(parseCharacterList(text)).toEqual({ entries: [], issues: [], count: 0, payload: null });
  });

  it("words the first issue, the toggle and the desktop's refusal", () => {
    const issues = parseCharacterList("场一\n场二\n场三").issues;
    expect(firstIssueText(issues)).toBe("第 1 行：“场一”以“场”开头，会被当成场景说明（还有 2 处）");
    expect(firstIssueText(issues.slice(0, 1))).toBe(issues[0].message);
    expect(firstIssueText([])).toBe("");
    expect([rosterToggleLabel(true, 3), rosterToggleLabel(false, 3), rosterToggleLabel(false, 0)]).toEqual(["收起", "修改", "填写"]);
    expect(rosterRejection("人物表不合格：内容为空")).toBe("人物表不合格：内容为空");
    expect(rosterRejection(new Error("人物表不合格：不是合法的 JSON（x）"))).toBe("人物表不合格：不是合法的 JSON（x）");
    expect(rosterRejection(" 人物表不合格：x")).toBeNull();
    expect(rosterRejection({ message: "人物表不合格：x" })).toBeNull();
  });
});

describe("cleanText and normalizeTask", () => {
  it.each([
    [42, 10, null],
    ["  a \n\t b  ", 10, "a b"],
    ["   ", 10, null],
    ["abcdef", 3, "abc"],
    ["ab😀cd", 3, "ab"], // the cut falls inside the emoji: the whole pair goes
    ["ab😀cd", 4, "ab😀"],
  ])("cleanText(%j, %i) → %j", (value, max, out) => expect(cleanText(value, max)).toBe(out));

  const summary = (over: Record<string, unknown> = {}) => ({
    taskId: "run_1",
    inputFilename: "D:\\片子\\第1集.mp4",
    status: "success",
    finishedAt: "2025-03-05T14:07:00+08:00",
    outputDirectory: "D:\\out\\第1集_output",
    errorSummary: null,
    currentStage: null,
    progressPercent: null,
    ...over,
  });

  it("takes the file name off the path and keeps what parses", () => {
    const task = normalizeTask(summary())!;
    expect(task).toMatchObject({ id: "run_1", inputFilename: "第1集.mp4", status: "success", finishedAt: "2025-03-05T14:07:00+08:00" });
    expect(task.presentation.label).toBe("已完成");
    expect(normalizeTask(summary({ finishedAt: "yesterday", outputDirectory: "" }))).toMatchObject({ finishedAt: null, outputDirectory: null });
    expect(normalizeTask(summary({ inputFilename: "C:/videos/" }))!.inputFilename).toBeNull();
    expect(normalizeTask(summary({ status: "processing", progressPercent: 42 }))!.progressPercent).toBe(42);
    expect(normalizeTask(summary({ status: "processing", progressPercent: 101 }))!.progressPercent).toBeNull();
    expect(normalizeTask(summary({ progressPercent: 42 }))!.progressPercent).toBeNull();
    expect(normalizeTask(summary({ status: "running" }))).toBeNull();
    expect(normalizeTask(summary({ taskId: "  " }))).toBeNull();
  });

  it("cuts a long name to 255 units before the path is taken off", () => {
    const long = "C:\\dir\\" + "长".repeat(300);
    expect(normalizeTask(summary({ inputFilename: long }))!.inputFilename).toBe("长".repeat(255 - 7));
    const emoji = "x".repeat(254) + "😀.mp4";
    expect(normalizeTask(summary({ inputFilename: emoji }))!.inputFilename).toBe("x".repeat(254));
  });
});

function creationBridge(over: Partial<TaskCreationBridge> = {}): TaskCreationBridge {
  return {
    getSession: async () => ({ authenticated: true, credits: 500, creditsStale: false }),
    selectVideo: async () => null,
    selectOutput: async () => null,
    estimate: async () => ({ durationSeconds: 90, billedMinutes: 2, priceCreditsPerMin: 10, holdCredits: 20, extra: 1 }),
    start: async () => null,
    cancel: async () => null,
    openFolder: async () => null,
    ...over,
  };
}

describe("taskCreationService", () => {
  it("accepts an estimate only with a positive duration and whole counts of at least 1", async () => {
    expect(await createTaskCreationService(creationBridge()).estimate("a.mp4")).toEqual({
      durationSeconds: 90,
      billedMinutes: 2,
      priceCreditsPerMin: 10,
      holdCredits: 20,
    });
    for (const bad of [
      { durationSeconds: 90, billedMinutes: 2, priceCreditsPerMin: 10, holdCredits: 0 },
      { durationSeconds: 90, billedMinutes: 1.5, priceCreditsPerMin: 10, holdCredits: 20 },
      { durationSeconds: 0, billedMinutes: 2, priceCreditsPerMin: 10, holdCredits: 20 },
      { durationSeconds: 90, billedMinutes: 2, priceCreditsPerMin: 2 ** 53, holdCredits: 20 },
      null,
    ]) {
      const service = createTaskCreationService(creationBridge({ estimate: async () => bad }));
      await expect(service.estimate("a.mp4")).rejects.toBe("无法获取费用估算，请检查视频和网络后重试");
    }
    const failing = createTaskCreationService(creationBridge({ estimate: async () => Promise.reject("ffprobe exploded") }));
    await expect(failing.estimate("a.mp4")).rejects.toBe("无法获取费用估算，请检查视频和网络后重试");
  });

  it.each([
    [{ authenticated: true, credits: 120, creditsStale: false }, { status: "ready", credits: 120 }],
    [{ authenticated: true, credits: 120, creditsStale: true }, { status: "unavailable" }],
    [{ authenticated: true, credits: null, creditsStale: false }, { status: "unavailable" }],
    [{ authenticated: true, credits: -1, creditsStale: false }, { status: "unavailable" }],
    [{ authenticated: false, credits: 120, creditsStale: false }, { status: "expired" }],
  ])("getBalance of %j → %j", async (session, balance) => {
    expect(await createTaskCreationService(creationBridge({ getSession: async () => session })).getBalance()).toEqual(balance);
  });

  it("never fails to read the balance, passes a roster refusal through and words the rest", async () => {
    const failing = createTaskCreationService(
      creationBridge({
        getSession: () => Promise.reject("down"),
        start: () => Promise.reject("人物表不合格：内容为空"),
        cancel: () => Promise.reject("任务尚未启动"),
      }),
    );
    expect(await failing.getBalance()).toEqual({ status: "unavailable" });
    await expect(failing.start({ videoPath: "a", outputRoot: "b", expectedHoldCredits: 1, durationSeconds: 1 })).rejects.toBe("人物表不合格：内容为空");
    await expect(failing.cancel()).rejects.toBe("无法确认任务已取消，请稍后重试");
    const busy = createTaskCreationService(creationBridge({ start: () => Promise.reject("已有任务正在处理") }));
    await expect(busy.start({ videoPath: "a", outputRoot: "b", expectedHoldCredits: 1, durationSeconds: 1 })).rejects.toBe("无法开始处理，请稍后重试");
    expect(busy.subscribe).toBeUndefined();
  });
});

function historyBridge(over: Partial<TaskHistoryBridge> = {}): TaskHistoryBridge & { calls: string[] } {
  const calls: string[] = [];
  return {
    calls,
    list: async () => ({ state: "success", tasks: [] }),
    get: async (id) => (calls.push(`get ${id}`), { state: "notFound", task: null }),
    openFolder: async (path) => (calls.push(`open ${path}`), null),
    readScriptView: async (id) => (calls.push(`view ${id}`), { state: "notFound" }),
    ...over,
  };
}

describe("taskService", () => {
  const ok = (taskId: string, status = "success") => ({ taskId, inputFilename: "a.mp4", status, finishedAt: null, outputDirectory: null, errorSummary: null, currentStage: null, progressPercent: null });

  it("answers a history whole or not at all", async () => {
    const list = (reply: unknown) => createTaskService(historyBridge({ list: async () => reply })).list();
    expect(await list({ state: "success", tasks: [ok("b"), ok("a", "failed")] })).toMatchObject({ status: "ready", tasks: [{ id: "b" }, { id: "a" }] });
    expect(await list({ state: "success", tasks: [ok("b"), ok("a", "running")] })).toEqual({ status: "error", message: "本机任务历史格式无法识别" });
    expect(await list({ state: "failed", tasks: [] })).toEqual({ status: "error", message: "无法读取这台电脑上的任务历史" });
    expect(await createTaskService(historyBridge({ list: () => Promise.reject("x") })).list()).toEqual({ status: "error", message: "无法读取这台电脑上的任务历史" });
  });

  it("finds one task, and calls nothing for an id of spaces", async () => {
    const bridge = historyBridge();
    const service = createTaskService(bridge);
    expect(await service.get("   ")).toEqual({ status: "notFound" });
    expect(await service.loadScriptView(" \t")).toEqual({ status: "notFound" });
    expect(await service.openResultFolder("")).toEqual({ status: "error", message: "这项历史记录没有可用的成品文件夹" });
    expect(bridge.calls).toEqual([]);
    expect(await service.get(" run_1 ")).toEqual({ status: "notFound" });
    expect(bridge.calls).toEqual(["get run_1"]);
    const get = (reply: unknown) => createTaskService(historyBridge({ get: async () => reply })).get("x");
    expect(await get({ state: "success", task: ok("x") })).toMatchObject({ status: "ready", task: { id: "x" } });
    expect(await get({ state: "success", task: null })).toEqual({ status: "error", message: "无法读取这台电脑上的任务详情" });
    expect(await get({ state: "success", task: ok("x", "done") })).toEqual({ status: "error", message: "本机任务详情格式无法识别" });
  });

  it("words each failure to open the product folder; without a folder opener it names the folder", async () => {
    const open = (failure: unknown, path: string) => createTaskService(historyBridge({ openFolder: () => Promise.reject(failure) })).openResultFolder(path);
    const rows: [unknown, string, unknown][] = [
      ["结果文件夹不存在", "/gone", { status: "error", message: "成品文件夹已移动或无法打开" }],
      ["无法打开结果文件夹", "/out/ep_output", { status: "error", message: "成品文件夹已移动或无法打开" }],
      [new Error("NO_FOLDER_OPENER"), "/out/ep_output", { status: "error", message: "成品文件夹已移动或无法打开" }],
      [
        "NO_FOLDER_OPENER",
        "/home/me/成品/第3集_output",
        { status: "error", message: "未找到可以打开文件夹的程序。成品文件夹：/home/me/成品/第3集_output", folder: "/home/me/成品/第3集_output" },
      ],
      ["NO_FOLDER_OPENER", "D:\\剧\\ep 1_output", { status: "error", message: "未找到可以打开文件夹的程序。成品文件夹：D:\\剧\\ep 1_output", folder: "D:\\剧\\ep 1_output" }],
    ];
    for (const [failure, path, answer] of rows) expect(await open(failure, path)).toEqual(answer);
  });

  it("cleans the script view and words each availability", async () => {
    const view = (reply: unknown) => createTaskService(historyBridge({ readScriptView: async () => reply })).loadScriptView("x");
    const ready = await view({
      state: "success",
      availability: "ready",
      characters: [{ name: "阿明", aliases: ["阿明", "小明", "阿明", "  "], lineCount: 2.7 }, { name: "李", aliases: "李哥", lineCount: -1 }],
      dialogues: [
        { dialogueId: "d1", speaker: "待确认", text: "  你 \n 好 ", shotId: "s1" },
        { dialogueId: "d2", speaker: "待确认", text: "嗯", attribution: "review" },
        { speaker: "阿明", text: "走" },
      ],
    });
    expect(ready).toEqual({
      status: "ready",
      characters: [
        { name: "阿明", aliases: ["小明"], lineCount: 2 },
        { name: "李", aliases: [], lineCount: 0 },
      ],
      dialogues: [
        { dialogueId: "d1", speaker: "待确认", text: "你 好", attribution: "unknown", shotId: "s1" },
        { dialogueId: "d2", speaker: "待确认", text: "嗯", attribution: "review", shotId: "" },
        { dialogueId: "", speaker: "阿明", text: "走", attribution: "named", shotId: "" },
      ],
    });
    expect(await view({ state: "success", availability: "ready", characters: [], dialogues: [] })).toEqual({ status: "empty", message: "这份成品里没有识别到角色或台词。" });
    expect(await view({ state: "success", availability: "notCompleted", characters: [], dialogues: [] })).toEqual({ status: "notCompleted", message: "任务尚未完成，没有可展示的角色和台词。" });
    expect(await view({ state: "success", availability: "missingArtifacts" })).toEqual({ status: "empty", message: "成品工作目录里没有角色名册或台词归属文件。" });
    expect(await view({ state: "failed" })).toEqual({ status: "error", message: "无法读取这台电脑上的角色和台词" });
    expect(await view({ state: "success", availability: "ready", characters: [], dialogues: [{ speaker: "甲", text: "  " }] })).toEqual({ status: "error", message: "角色和台词格式无法识别" });
  });
});

describe("findFinishedTask", () => {
  const task = (id: string, over: Partial<TaskRecord>): TaskRecord => ({ ...normalizeTask({ taskId: id, status: "success" })!, ...over });
  const tasks = [
    task("running", { status: "processing", outputDirectory: "C:/out/ep_output" }),
    task("a", { outputDirectory: "C:/out/ep_output", inputFilename: "ep.mp4", finishedAt: "2025-01-01T00:00:00Z" }),
    task("b", { inputFilename: "ep.mp4", finishedAt: "2025-02-01T00:00:00Z" }),
    task("c", { inputFilename: "ep.mp4", finishedAt: "2025-02-01T00:00:00Z" }),
    task("d", { inputFilename: "ep.mp4", finishedAt: null }),
  ];
  it.each([
    [{ outputDir: "C:\\out\\ep_output\\" }, "a"],
    [{ outputDir: "c:/out/ep_output" }, null],
    [{ outputDir: "C:/elsewhere", inputFilename: "ep.mp4" }, "b"],
    [{ inputFilename: " ep.mp4 " }, "b"],
    [{ inputFilename: "  " }, null],
    [{ inputFilename: "other.mp4" }, null],
  ])("%j → %s", (target, id) => expect(findFinishedTask(tasks, target)?.id ?? null).toBe(id));
  it("honours the statuses asked for", () => expect(findFinishedTask(tasks, { outputDir: "C:/out/ep_output" }, ["processing"])?.id).toBe("running"));
});

describe("followTaskEvents", () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  function source() {
    let listener: TaskEventListener | null = null;
    const stopped = vi.fn();
    return {
      stopped,
      emit: (e: TaskEvent) => listener?.(e),
      service: { subscribe: async (l: TaskEventListener) => ((listener = l), stopped) },
    };
  }
  const progress = (percent: number): TaskEvent => ({ type: "progress", stage: "识别台词", percent, message: "" });

  it("coalesces progress into at most one scheduled call; other events refresh at once", async () => {
    const s = source();
    const onChange = vi.fn();
    const seen: string[] = [];
    const stop = followTaskEvents(s.service, () => ({ onChange, onEvent: (e) => seen.push(e.type) }))!;
    await vi.advanceTimersByTimeAsync(0);
    s.emit(progress(1));
    expect(onChange).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(200);
    s.emit(progress(2));
    await vi.advanceTimersByTimeAsync(200);
    s.emit(progress(3));
    expect(onChange).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(599);
    expect(onChange).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(onChange).toHaveBeenCalledTimes(2);

    // A completed event between progress events: at once, and the pending call is dropped.
    await vi.advanceTimersByTimeAsync(200);
    s.emit(progress(4));
    await vi.advanceTimersByTimeAsync(100);
    s.emit({ type: "completed", outputDir: "x", files: [] });
    expect(onChange).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(5000);
    expect(onChange).toHaveBeenCalledTimes(3);
    expect(seen).toEqual(["progress", "progress", "progress", "progress", "completed"]);

    stop();
    expect(s.stopped).toHaveBeenCalledTimes(1);
    s.emit({ type: "cancelled" });
    expect(onChange).toHaveBeenCalledTimes(3);
  });

  it("uses the latest callbacks, stops a late subscription at once and is not live without events", async () => {
    const s = source();
    let current = vi.fn();
    const stop = followTaskEvents(s.service, () => ({ onChange: current }))!;
    stop(); // gone before the subscription answered
    await vi.advanceTimersByTimeAsync(0);
    expect(s.stopped).toHaveBeenCalledTimes(1);

    const t = source();
    const first = vi.fn();
    current = first;
    followTaskEvents(t.service, () => ({ onChange: current }));
    await vi.advanceTimersByTimeAsync(0);
    current = vi.fn();
    t.emit({ type: "cancelled" });
    expect(first).not.toHaveBeenCalled();
    expect(current).toHaveBeenCalledTimes(1);

    expect(followTaskEvents({}, () => ({ onChange: current }))).toBeNull();
  });
});
