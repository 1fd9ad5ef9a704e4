import { useCallback, useEffect, useRef, useState } from "react";
import { useLocation, useParams } from "react-router-dom";
import { Button, EmptyState, ErrorState, LoadingState, PageHeader, Surface } from "../app/components";
import { taskService as defaultService, type ScriptCharacter, type ScriptDialogue, type TaskService } from "./taskServices";
import { useOpenFolder, useTaskDetail } from "./useTaskDetail";
import { FolderFailureNotice } from "./widgets";

type ViewState = {
  phase: "loading" | "ready" | "empty" | "notCompleted" | "notFound" | "error";
  characters: ScriptCharacter[];
  dialogues: ScriptDialogue[];
  message: string | null;
};

function useScriptView(service: TaskService, taskId: string) {
  const [view, setView] = useState<ViewState>({ phase: "loading", characters: [], dialogues: [], message: null });
  const request = useRef(0);
  const load = useCallback(async () => {
    const mine = ++request.current;
    const answer = await service.loadScriptView(taskId);
    if (mine !== request.current) return;
    if (answer.status === "ready") setView({ phase: "ready", characters: answer.characters, dialogues: answer.dialogues, message: null });
    else if (answer.status === "notFound") setView({ phase: "notFound", characters: [], dialogues: [], message: null });
    else setView({ phase: answer.status, characters: [], dialogues: [], message: answer.message });
  }, [service, taskId]);
  useEffect(() => {
    void load();
  }, [load]);
  return { view, load };
}

function ScriptViewPanel({ view, fileName, onRetry }: { view: ViewState; fileName: string; onRetry(): void }) {
  const [selectedName, setSelectedName] = useState<string | null>(null);
  if (view.phase === "loading") return <LoadingState message="正在读取角色和台词" />;
  if (view.phase === "error") return <ErrorState title="无法读取角色和台词" description={view.message ?? "请检查本机任务产物是否可读，然后重试。"} onRetry={onRetry} />;
  if (view.phase === "notFound") return <ErrorState title="没有找到这个任务" description="本机任务历史中没有这项记录。" />;
  if (view.phase === "notCompleted") return <EmptyState title="还没有可展示的结果" description={view.message ?? "这份成品里没有可展示的角色或台词。"} />;
  if (view.phase === "empty") return <EmptyState title="没有角色或台词" description={view.message ?? "这份成品里没有可展示的角色或台词。"} />;

  const selected = view.characters.find((c) => c.name === selectedName) ?? null;
  const pending = view.dialogues.filter((d) => d.attribution !== "named").length;
  const visible = selected ? view.dialogues.filter((d) => d.speaker === selected.name || selected.aliases.includes(d.speaker)) : view.dialogues;
  return (
    <>
      <Surface className="page-section">
        <dl className="facts result-figures">
          <div>
            <dt>角色</dt>
            <dd>{view.characters.length}</dd>
          </div>
          <div>
            <dt>台词</dt>
            <dd>{view.dialogues.length}</dd>
          </div>
          <div>
            <dt>待确认</dt>
            <dd>{pending}</dd>
          </div>
        </dl>
        <h2>
          人物 <span className="muted">{fileName}</span>
        </h2>
        {view.characters.length === 0 ? (
          <EmptyState title="没有角色名册" description="台词已读到，但没有可列出的角色名。" />
        ) : (
          <div className="chips" role="group" aria-label="按人物筛选台词">
            <button type="button" className="chip" aria-pressed={selected === null} onClick={() => setSelectedName(null)}>
              全部
            </button>
            {view.characters.map((c) => (
              <button key={c.name} type="button" className="chip" aria-pressed={selected?.name === c.name} onClick={() => setSelectedName(c.name)}>
                {c.name} <span className="chip-count">{c.lineCount}</span>
              </button>
            ))}
          </div>
        )}
      </Surface>
      <Surface className="page-section">
        <h2>台词</h2>
        <p className="muted">{selected ? `只看 ${selected.name}。` : "点上面的人名，只看这个人的台词。"}</p>
        {visible.length === 0 ? (
          <EmptyState title="没有台词" description="没有可读的台词文本。" />
        ) : (
          <ol className="dialogue-list" aria-label="台词">
            {visible.map((d, i) => (
              <li key={d.dialogueId || `line-${i}`} className="dialogue-row">
                <div className="dialogue-who">
                  <strong>{d.speaker}</strong>
                  {d.shotId && <span className="muted">{d.shotId}</span>}
                </div>
                <p className="dialogue-text">{d.text}</p>
                <span className="dialogue-flags">
                  {d.attribution !== "named" && <span className={`dialogue-flag dialogue-flag-${d.attribution}`}>待确认</span>}
                  {d.speaker === "画外音" && <span className="dialogue-flag dialogue-flag-voiceover">画外</span>}
                </span>
              </li>
            ))}
          </ol>
        )}
      </Surface>
    </>
  );
}

export function TaskResultPage({ service = defaultService }: { service?: TaskService }) {
  const { taskId = "" } = useParams();
  const location = useLocation();
  const { state, load } = useTaskDetail(service, taskId);
  const { view, load: loadView } = useScriptView(service, taskId);
  const folder = useOpenFolder(service);
  const completed = (location.state as { taskNotice?: string } | null)?.taskNotice === "completed";
  const task = state.task;
  const fileName = task?.inputFilename ?? "任务结果";
  const canOpen = task?.status === "success" && task.outputDirectory !== null;

  return (
    <>
      <PageHeader
        eyebrow="Result"
        title="任务结果"
        description="这一集里谁说了哪句话。"
        backTo={completed ? "/tasks" : `/tasks/${encodeURIComponent(taskId)}`}
        backLabel={completed ? "返回任务列表" : "返回任务详情"}
        actions={
          canOpen ? (
            <Button variant="quiet" size="small" loading={folder.opening} loadingLabel="正在打开" onClick={() => void folder.open(task!.outputDirectory)}>
              打开成品文件夹
            </Button>
          ) : undefined
        }
      />
      {folder.error && <FolderFailureNotice failure={folder.error} />}
      {completed && task?.status === "success" && (
        <p className="inline-notice" role="status">
          {fileName} 做完了，下面就是这一集的角色和台词。
        </p>
      )}
      {!task && state.phase === "loading" && view.phase === "loading" && <LoadingState message="正在读取任务结果" />}
      {!task && state.phase === "notFound" && <ErrorState title="没有找到这个任务" description="本机任务历史中没有这项记录。" />}
      {!task && state.phase === "error" && <ErrorState title="无法读取本机任务详情" description="请检查本机任务记录是否可读，然后重试。" onRetry={() => void load(false)} />}
      {task && <ScriptViewPanel view={view} fileName={fileName} onRetry={() => void loadView()} />}
    </>
  );
}
