import { Navigate, Route, Routes } from "react-router-dom";
import { AccountPage } from "../account/AccountPage";
import { CreditsPage } from "../account/CreditsPage";
import type { AccountService, CreditsService } from "../account/services";
import { TransactionsPage } from "../ledger/TransactionsPage";
import type { TransactionsService } from "../ledger/transactionsService";
import { useAuth } from "../session/AuthProvider";
import { LoginPage } from "../session/LoginPage";
import { RegisterPage } from "../session/RegisterPage";
import { SessionRestoringScreen } from "../session/SessionRestoringScreen";
import { ReviewPlaceholderPage, TaskDetailPage } from "../tasks/TaskDetailPage";
import { TaskResultPage } from "../tasks/TaskResultPage";
import { NewTaskPage } from "../tasks/NewTaskPage";
import type { TaskCreationService, TaskService } from "../tasks/taskServices";
import { TaskListPage } from "../tasks/TaskListPage";
import type { TopupService } from "../topup/topupService";
import { AppShell } from "./AppShell";
import { ProtectedRoute, PublicRoute } from "./guards";
import { NotFoundPage } from "./NotFoundPage";

export interface RouteServices {
  accountService: AccountService;
  creditsService: CreditsService;
  topupService: TopupService;
  transactionsService: TransactionsService;
  taskCreationService: TaskCreationService;
  taskService: TaskService;
}

export function AppRoutes(props: RouteServices) {
  const { state } = useAuth();
  if (state.status === "restoring") return <SessionRestoringScreen />;
  return (
    <Routes>
      <Route element={<PublicRoute />}>
        <Route path="/login" element={<LoginPage />} />
        <Route path="/register" element={<RegisterPage />} />
      </Route>
      <Route element={<ProtectedRoute />}>
        <Route element={<AppShell />}>
          <Route path="/tasks" element={<TaskListPage service={props.taskService} />} />
          <Route
            path="/tasks/new"
            element={<NewTaskPage service={props.taskCreationService} taskService={props.taskService} topupService={props.topupService} />}
          />
          <Route path="/tasks/:taskId" element={<TaskDetailPage service={props.taskService} />} />
          <Route path="/tasks/:taskId/review" element={<ReviewPlaceholderPage />} />
          <Route path="/tasks/:taskId/result" element={<TaskResultPage service={props.taskService} />} />
          <Route path="/account" element={<AccountPage service={props.accountService} />} />
          <Route path="/account/credits" element={<CreditsPage service={props.creditsService} topupService={props.topupService} />} />
          <Route path="/account/transactions" element={<TransactionsPage service={props.transactionsService} />} />
        </Route>
      </Route>
      <Route path="/" element={<Navigate to="/tasks" replace />} />
      <Route path="*" element={<NotFoundPage />} />
    </Routes>
  );
}
