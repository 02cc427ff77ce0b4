/*!40101 SET NAMES binary*/;
/*!40014 SET FOREIGN_KEY_CHECKS=0*/;
/*!40103 SET TIME_ZONE='+00:00' */;
INSERT INTO `orders` VALUES
(1,1,10.50,"shop.orders ref"),
(2,1,3.00,NULL),
(3,2,99.99,"DEFINER=`x`@`y` in data"),
(4,3,0.00,"utf8mb4_0900_ai_ci in data");
