import { BrowserRouter } from "react-router-dom";
import { accountService as defaultAccount, creditsService as defaultCredits, type AccountService, type CreditsService } from "../account/services";
import { authService as defaultAuth, type AuthService } from "../auth/authService";
import { transactionsService as defaultTransactions, type TransactionsService } from "../ledger/transactionsService";
import { AuthProvider } from "../session/AuthProvider";
import { topupService as defaultTopup, type TopupService } from "../topup/topupService";
import { UpdateBanner } from "../update/UpdateBanner";
import { updateService as defaultUpdate, type UpdateService } from "../update/updateService";
import { AppRoutes } from "./AppRoutes";
import { ErrorBoundary } from "./ErrorBoundary";
import { GooFilterDefs } from "./GooFilterDefs";

import {
  taskCreationService as defaultTaskCreation,
  taskService as defaultTask,
  type TaskCreationService,
  type TaskService,
} from "../tasks/taskServices";
import { CompletionNotifier, ProgressFeeder } from "../tasks/TaskEventWatchers";

export interface AppRootProps {
  accountService?: AccountService;
  authService?: AuthService;
  creditsService?: CreditsService;
  taskCreationService?: TaskCreationService;
  taskService?: TaskService;
  topupService?: TopupService;
  transactionsService?: TransactionsService;
  updateService?: UpdateService;
}

export function AppRoot({
  accountService = defaultAccount,
  authService = defaultAuth,
  creditsService = defaultCredits,
  taskCreationService = defaultTaskCreation,
  taskService = defaultTask,
  topupService = defaultTopup,
  transactionsService = defaultTransactions,
  updateService = defaultUpdate,
}: AppRootProps) {
  return (
    <ErrorBoundary>
      <GooFilterDefs />
      <CompletionNotifier service={taskCreationService} />
      <ProgressFeeder service={taskCreationService} />
      <UpdateBanner service={updateService} />
      <AuthProvider service={authService}>
        <BrowserRouter>
          <AppRoutes
            accountService={accountService}
            creditsService={creditsService}
            topupService={topupService}
            transactionsService={transactionsService}
            taskCreationService={taskCreationService}
            taskService={taskService}
          />
        </BrowserRouter>
      </AuthProvider>
    </ErrorBoundary>
  );
}
