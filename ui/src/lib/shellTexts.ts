// The shell's own texts (navigation, top bar, palette, common buttons) in its eight languages.
// Page texts are English whatever the language.
import type { Language } from './language';

export type ShellText =
  | 'overview' | 'automation' | 'storage' | 'access' | 'system'
  | 'dashboard' | 'scripts' | 'cronjobs' | 'vfs' | 'secrets' | 'admins' | 'apikeys' | 'settings' | 'oplog'
  | 'search' | 'pages' | 'noResults' | 'lightMode' | 'darkMode' | 'toggleNav' | 'openNav' | 'closeNav'
  | 'profile' | 'signOut' | 'account' | 'cancel' | 'delete' | 'management';

type Table = Record<ShellText, string>;

const en: Table = {
  overview: 'Overview', automation: 'Automation', storage: 'Storage', access: 'Access', system: 'System',
  dashboard: 'Dashboard', scripts: 'Scripts', cronjobs: 'Cron jobs', vfs: 'Virtual file systems',
  secrets: 'Secrets', admins: 'Administrators', apikeys: 'API keys', settings: 'Settings', oplog: 'Operation log',
  search: 'Search', pages: 'Pages', noResults: 'No results', lightMode: 'Light mode', darkMode: 'Dark mode',
  toggleNav: 'Collapse navigation', openNav: 'Open navigation', closeNav: 'Close navigation',
  profile: 'Profile', signOut: 'Sign out', account: 'Account', cancel: 'Cancel', delete: 'Delete', management: 'Management',
};

const it: Table = {
  overview: 'Panoramica', automation: 'Automazione', storage: 'Archiviazione', access: 'Accesso', system: 'Sistema',
  dashboard: 'Dashboard', scripts: 'Script', cronjobs: 'Processi cron', vfs: 'File system virtuali',
  secrets: 'Segreti', admins: 'Amministratori', apikeys: 'Chiavi API', settings: 'Impostazioni', oplog: 'Registro operazioni',
  search: 'Cerca', pages: 'Pagine', noResults: 'Nessun risultato', lightMode: 'Tema chiaro', darkMode: 'Tema scuro',
  toggleNav: 'Comprimi navigazione', openNav: 'Apri navigazione', closeNav: 'Chiudi navigazione',
  profile: 'Profilo', signOut: 'Esci', account: 'Account', cancel: 'Annulla', delete: 'Elimina', management: 'Gestione',
};

const es: Table = {
  overview: 'Resumen', automation: 'Automatización', storage: 'Almacenamiento', access: 'Acceso', system: 'Sistema',
  dashboard: 'Panel', scripts: 'Scripts', cronjobs: 'Tareas cron', vfs: 'Sistemas de archivos virtuales',
  secrets: 'Secretos', admins: 'Administradores', apikeys: 'Claves API', settings: 'Ajustes', oplog: 'Registro de operaciones',
  search: 'Buscar', pages: 'Páginas', noResults: 'Sin resultados', lightMode: 'Modo claro', darkMode: 'Modo oscuro',
  toggleNav: 'Contraer navegación', openNav: 'Abrir navegación', closeNav: 'Cerrar navegación',
  profile: 'Perfil', signOut: 'Cerrar sesión', account: 'Cuenta', cancel: 'Cancelar', delete: 'Eliminar', management: 'Gestión',
};

const de: Table = {
  overview: 'Übersicht', automation: 'Automatisierung', storage: 'Speicher', access: 'Zugriff', system: 'System',
  dashboard: 'Dashboard', scripts: 'Skripte', cronjobs: 'Cron-Jobs', vfs: 'Virtuelle Dateisysteme',
  secrets: 'Geheimnisse', admins: 'Administratoren', apikeys: 'API-Schlüssel', settings: 'Einstellungen', oplog: 'Vorgangsprotokoll',
  search: 'Suchen', pages: 'Seiten', noResults: 'Keine Treffer', lightMode: 'Helles Design', darkMode: 'Dunkles Design',
  toggleNav: 'Navigation einklappen', openNav: 'Navigation öffnen', closeNav: 'Navigation schließen',
  profile: 'Profil', signOut: 'Abmelden', account: 'Konto', cancel: 'Abbrechen', delete: 'Löschen', management: 'Verwaltung',
};

const fr: Table = {
  overview: "Vue d'ensemble", automation: 'Automatisation', storage: 'Stockage', access: 'Accès', system: 'Système',
  dashboard: 'Tableau de bord', scripts: 'Scripts', cronjobs: 'Tâches cron', vfs: 'Systèmes de fichiers virtuels',
  secrets: 'Secrets', admins: 'Administrateurs', apikeys: 'Clés API', settings: 'Paramètres', oplog: 'Journal des opérations',
  search: 'Rechercher', pages: 'Pages', noResults: 'Aucun résultat', lightMode: 'Thème clair', darkMode: 'Thème sombre',
  toggleNav: 'Réduire la navigation', openNav: 'Ouvrir la navigation', closeNav: 'Fermer la navigation',
  profile: 'Profil', signOut: 'Se déconnecter', account: 'Compte', cancel: 'Annuler', delete: 'Supprimer', management: 'Gestion',
};

const zh: Table = {
  overview: '概览', automation: '自动化', storage: '存储', access: '访问', system: '系统',
  dashboard: '仪表板', scripts: '脚本', cronjobs: '定时任务', vfs: '虚拟文件系统',
  secrets: '机密', admins: '管理员', apikeys: 'API 密钥', settings: '设置', oplog: '操作日志',
  search: '搜索', pages: '页面', noResults: '无结果', lightMode: '浅色模式', darkMode: '深色模式',
  toggleNav: '折叠导航', openNav: '打开导航', closeNav: '关闭导航',
  profile: '个人资料', signOut: '退出登录', account: '账户', cancel: '取消', delete: '删除', management: '管理',
};

const ja: Table = {
  overview: '概要', automation: '自動化', storage: 'ストレージ', access: 'アクセス', system: 'システム',
  dashboard: 'ダッシュボード', scripts: 'スクリプト', cronjobs: 'Cron ジョブ', vfs: '仮想ファイルシステム',
  secrets: 'シークレット', admins: '管理者', apikeys: 'API キー', settings: '設定', oplog: '操作ログ',
  search: '検索', pages: 'ページ', noResults: '該当なし', lightMode: 'ライトモード', darkMode: 'ダークモード',
  toggleNav: 'ナビゲーションを折りたたむ', openNav: 'ナビゲーションを開く', closeNav: 'ナビゲーションを閉じる',
  profile: 'プロフィール', signOut: 'サインアウト', account: 'アカウント', cancel: 'キャンセル', delete: '削除', management: '管理',
};

const ko: Table = {
  overview: '개요', automation: '자동화', storage: '스토리지', access: '액세스', system: '시스템',
  dashboard: '대시보드', scripts: '스크립트', cronjobs: 'Cron 작업', vfs: '가상 파일 시스템',
  secrets: '시크릿', admins: '관리자', apikeys: 'API 키', settings: '설정', oplog: '작업 로그',
  search: '검색', pages: '페이지', noResults: '결과 없음', lightMode: '라이트 모드', darkMode: '다크 모드',
  toggleNav: '탐색 접기', openNav: '탐색 열기', closeNav: '탐색 닫기',
  profile: '프로필', signOut: '로그아웃', account: '계정', cancel: '취소', delete: '삭제', management: '관리',
};

export const SHELL_TEXTS: Record<Language, Table> = { en, it, es, de, fr, zh, ja, ko };
